// The command stage: the CPUs of a run. A --cpus list read and written as
// the session has it (command/session.h), and every program of every run,
// traced or not, started on the CPUs listed and only there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "command/session.h"
#include "sandbox.h"
#include "tool_run.h"

using namespace sandbox;
using namespace tool_run;

namespace {

// A --cpus list, read as the kernel writes one, and written back in order
// with its ranges joined.
TEST(CpuList, ReadInAnyOrderAndWrittenWithRanges) {
    const std::pair<const char*, const char*> lists[] = {
        {"0", "0"}, {"0,1", "0-1"}, {"5,0-2", "0-2,5"}, {"3,3,1-3", "1-3"}, {"2,4,6", "2,4,6"}, {"1023", "1023"}};
    for (const auto& [text, written] : lists) {
        std::vector<int> cpus;
        ASSERT_TRUE(trace::cpus_named(text, cpus)) << text;
        EXPECT_EQ(trace::cpus_text(cpus), written) << text;
    }
    std::vector<int> cpus = {7};
    for (const char* bad : {"", ",", "0,", ",0", "1-", "-1", "3-1", "0x", "01", " 0", "0 ", "1024", "0-1024", "+1"}) {
        EXPECT_FALSE(trace::cpus_named(bad, cpus)) << bad;
        EXPECT_EQ(cpus, std::vector<int>{7}) << bad;
    }
}

// The CPUs this test may run on, and a list of CPUs as the kernel writes
// one, as the tool has them (their reading and writing is tested apart).
using trace::cpus_text;
using trace::usable_cpus;

// The programs' directory holds stand-ins that write, as each program
// starts, its name and the CPUs it may run on (the kernel's
// Cpus_allowed_list) to progs/seen, then become the real program: shell
// built-ins only, so that no other process runs.
bool affinity_reporters(const std::string& dir, std::vector<std::string>& args, Spawn&) {
    const std::string progs = dir + "/progs";
    if (mkdir(progs.c_str(), 0755) == -1) return false;
    args.insert(args.end(), {"--programs", progs});
    const std::pair<const char*, std::string> real[] = {
        {"Fervane", producer()}, {"Tolvisse", consumer()}, {"Quarel", launcher()}};
    for (const auto& [name, path] : real) {
        const std::string file = progs + "/" + name;
        std::ofstream(file) << "#!/bin/sh\n"
                               "while read -r key value; do\n"
                               "  [ \"$key\" = Cpus_allowed_list: ] && echo \""
                            << name << " $value\" >>'" << progs << "/seen'\n"
                            << "done </proc/self/status\n"
                               "exec '"
                            << path << "' \"$@\"\n";
        if (chmod(file.c_str(), 0755) == -1) return false;
    }
    return true;
}

struct CpusCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> programs;  // each started once a run
    int runs;
};

void PrintTo(const CpusCase& c, std::ostream* os) { *os << c.name; }

class TraceCpus : public ::testing::TestWithParam<CpusCase> {};

// Every program of every run starts on the CPUs listed, and only there:
// one CPU for two programs, two CPUs, or without --cpus all the tool's own.
TEST_P(TraceCpus, EveryProgramRunsOnTheListedCpusOnly) {
    const CpusCase& c = GetParam();
    const std::vector<int> mine = usable_cpus();
    ASSERT_FALSE(mine.empty());
    std::vector<std::vector<int>> choices = {{}, {mine.front()}};
    if (mine.size() >= 2) choices.push_back({mine[0], mine[1]});
    for (const std::vector<int>& chosen : choices) {
        std::vector<std::string> args = c.args;
        if (!chosen.empty()) args.insert(args.end(), {"--cpus", cpus_text(chosen)});
        const std::string want = cpus_text(chosen.empty() ? mine : chosen);
        const ToolRun t = run_tool(args, "progs", affinity_reporters);
        SKIP_UNLESS_TOOL_RAN(t);
        ASSERT_EQ(t.code, 0) << t.err << t.out;
        std::map<std::string, int> seen;
        const std::string told = t.files.count("seen") != 0 ? t.files.at("seen") : "";
        std::istringstream lines(told);
        std::string program;
        std::string cpus;
        while (lines >> program >> cpus) {
            EXPECT_EQ(cpus, want) << program << " with --cpus " << cpus_text(chosen);
            ++seen[program];
        }
        std::map<std::string, int> started;
        for (const std::string& p : c.programs) started[p] = c.runs;
        EXPECT_EQ(seen, started) << told;
        // Said in the summary, or in the distribution's heading.
        const std::string said = c.runs > 1 ? ", on CPUs " + want + " only\n"
                                            : "\ncpus        " + want + " only, for every program of the run\n";
        EXPECT_EQ(t.out.find(said) != std::string::npos, !chosen.empty()) << t.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TraceCpus,
    ::testing::Values(CpusCase{"TracedLauncher", {"--output", "out"}, {"Quarel", "Fervane", "Tolvisse"}, 1},
                      CpusCase{"TracedRunsProducerFirst",
                               {"--scenario", "producer-first", "--delay", "0", "--runs", "2", "--traced"},
                               {"Fervane", "Tolvisse"},
                               2},
                      CpusCase{"UntracedRunsLauncher", {"--runs", "2"}, {"Quarel", "Fervane", "Tolvisse"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
