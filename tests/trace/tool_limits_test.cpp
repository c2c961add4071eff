// The command stage end to end: runs that stop before their end. A run that
// hangs, cut short by the time limit with what was traced written; repeated
// runs stopped early by the time limit or a Ctrl-C, which show the runs done
// and why; a starved sampler, which neither holds a run up nor cuts it
// short; and the time limit, which covers the delay between the programs.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "sandbox.h"
#include "tool_run.h"

using namespace sandbox;
using namespace tool_run;
using nlohmann::json;

namespace {

// A run that hangs (two producers and no consumer) is cut short by the time
// limit: every process killed, what was traced written, and said.
TEST(TraceTool, AHangingRunIsCutShortAndWhatWasTracedIsWritten) {
    const ToolRun t = run_tool(
        {"--recorder", "strace", "--scenario", "producer-first", "--delay", "0", "--time-limit", "1", "--output",
         "out"},
        "out",
        [](const std::string& dir, std::vector<std::string>& args, Spawn&) {
            const std::string progs = dir + "/progs";
            if (mkdir(progs.c_str(), 0755) == -1) return false;
            args.insert(args.end(), {"--programs", progs});
            return link_to(producer(), progs + "/Fervane") && link_to(producer(), progs + "/Tolvisse");
        });
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, 1) << t.err;
    EXPECT_EQ(t.written, std::vector<std::string>(std::begin(kOutputs), std::end(kOutputs)));
    // The summary's lines joined where they were broken at 80 columns.
    std::string summary = t.files.count("summary.txt") != 0 ? t.files.at("summary.txt") : "";
    for (std::size_t at = summary.find("\n            "); at != std::string::npos;
         at = summary.find("\n            ", at)) {
        summary.replace(at, 13, " ");
    }
    EXPECT_NE(summary.find("cut short by the time limit of 1 s: every process of the run was killed\n"),
              std::string::npos)
        << summary;
    // Either may come first.
    for (const char* program : {"Fervane pid ", "Tolvisse pid "}) {
        const std::size_t at = summary.find(program);
        ASSERT_NE(at, std::string::npos) << program << "\n" << summary;
        const std::string entry = summary.substr(at, summary.find_first_of(";\n", at) - at);
        EXPECT_NE(entry.find(" killed by SIGKILL"), std::string::npos) << entry;
    }
    EXPECT_NE(summary.find("records     10 sent, 0 received\n"), std::string::npos) << summary;
    // Programs from elsewhere than the tool's own directory: their version
    // is not the tool's.
    EXPECT_NE(summary.find("programs    " + t.dir + "/progs (not serveur-trace's own: their version is not known)\n"),
              std::string::npos)
        << summary;
    ASSERT_EQ(t.files.count("run.json"), 1U);
    EXPECT_FALSE(json::parse(t.files.at("run.json"), nullptr, false).is_discarded());
}

// Whether the tool has ended; it is not collected.
bool ended(pid_t pid) {
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 || info.si_pid == pid;
}

// Stops (SIGSTOP) every process of the sandbox that runs at the idle
// priority, over and over until the tool ends: the untraced runs' sampler,
// starved as on the busiest machine.
void stop_the_idle(pid_t tool, const std::string&) {
    while (!ended(tool)) {
        for (const std::string& name : names_in("/proc")) {
            char* end = nullptr;
            const long pid = std::strtol(name.c_str(), &end, 10);
            if (*end == '\0' && pid > 1 && sched_getscheduler(static_cast<pid_t>(pid)) == SCHED_IDLE) {
                (void)kill(static_cast<pid_t>(pid), SIGSTOP);
            }
        }
        usleep(1000);
    }
}

// The sampler only watches: starved of any processor, it neither holds a
// run up nor cuts it short. What the run's first process saw at the
// consumer's start still counts.
TEST(TraceTool, RunsAreNeitherHeldUpNorCutShortByAStarvedSampler) {
    const ToolRun t = run_tool({"--scenario", "producer-first", "--delay", "200", "--runs", "3", "--time-limit", "3"},
                               "", nullptr, stop_the_idle);
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out.rfind("serveur-trace: 3 untraced runs of scenario producer-first: Fervane alone, Tolvisse "
                          "started 200 ms later\n",
                          0),
              0U)
        << t.out;
    EXPECT_NE(t.out.find("the queue was full (10) in 3 of 3 runs (100 %)\n"), std::string::npos) << t.out;
}

// A programs' directory where Fervane is serveur's and Tolvisse a script
// that counts its starts in DIR/count and, from the third on, hangs instead
// of consuming.
bool consumer_hangs_from_the_third(const std::string& dir, std::vector<std::string>& args, Spawn&) {
    const std::string progs = dir + "/progs";
    if (mkdir(progs.c_str(), 0755) == -1 || !link_to(producer(), progs + "/Fervane")) return false;
    const std::string script = progs + "/Tolvisse";
    std::ofstream(script) << "#!/bin/sh\n"
                             "n=$(cat '" << dir << "/count' 2>/dev/null || echo 0)\n"
                             "echo $((n + 1)) >'" << dir << "/count'\n"
                             "[ \"$n\" -lt 2 ] || exec sleep 600\n"
                             "exec '" << consumer() << "'\n";
    args.insert(args.end(), {"--programs", progs});
    return chmod(script.c_str(), 0755) == 0;
}

// Runs that stop early, on the time limit or on a Ctrl-C (SIGINT once the
// third run has begun), print what the runs before showed, and why they
// stopped.
TEST(TraceTool, RunsThatStopEarlyShowTheRunsDoneAndWhy) {
    struct Stop {
        const char* name;
        std::vector<std::string> limit;
        During during;
        int code;
        std::string err;
    };
    const During interrupt_in_the_third = [](pid_t tool, const std::string& dir) {
        while (!ended(tool) && read_all(dir + "/count") != "3\n") usleep(1000);
        (void)kill(tool, SIGINT);
    };
    for (const Stop& c : {Stop{"time limit", {"--time-limit", "1"}, nullptr, 1,
                               "serveur-trace: run 3 of 5 was cut short by the time limit of 1 s: the figures above "
                               "are of the 2 runs before it\n"},
                          Stop{"interruption", {"--time-limit", "60"}, interrupt_in_the_third, 130,
                               "serveur-trace: interrupted in run 3 of 5: the figures above are of the 2 runs "
                               "before it\n"}}) {
        std::vector<std::string> args = {"--scenario", "producer-first", "--delay", "0", "--runs", "5"};
        args.insert(args.end(), c.limit.begin(), c.limit.end());
        const ToolRun t = run_tool(args, "", consumer_hangs_from_the_third, c.during);
        SKIP_UNLESS_TOOL_RAN(t);
        EXPECT_EQ(t.code, c.code) << c.name << "\n" << t.err;
        EXPECT_EQ(t.err, c.err) << c.name;
        EXPECT_EQ(t.out.rfind("serveur-trace: 2 untraced runs of scenario producer-first: Fervane alone, Tolvisse "
                              "started 0 ms later\n",
                              0),
                  0U)
            << c.name << "\n" << t.out;
        EXPECT_NE(t.out.find("\nlargest depth: median "), std::string::npos) << c.name << "\n" << t.out;
    }
}

// The time limit counts from the first program's start, the delay before
// the second included: the run ends on its limit, not when the tool kills
// its namespaces from outside, 5 s after it.
TEST(TraceTool, TheTimeLimitCoversTheDelay) {
    const auto start = std::chrono::steady_clock::now();
    const ToolRun t =
        run_tool({"--scenario", "producer-first", "--delay", "60000", "--time-limit", "1", "--runs", "1"}, "");
    const auto took = std::chrono::steady_clock::now() - start;
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, 1) << t.err;
    EXPECT_EQ(t.err, "serveur-trace: run 1 of 1 was cut short by the time limit of 1 s: no run ended before it\n");
    EXPECT_EQ(t.out, "");
    EXPECT_LT(took, std::chrono::seconds(6));
}

}  // namespace
