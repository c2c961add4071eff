// The command stage with the kernel recorder, end to end, as root: what the
// kernel's records of real runs show. A producer killed before it narrated
// keeps its records' texts where the sends carry their bytes; the programs
// run on the CPUs listed only; the queue's capacity is the creating open's
// in every output of either recorder (tests/small_producer makes a queue of
// 5); traced runs with either recorder; every process killed at the time
// limit and nothing started after it; and a Ctrl-C that ends the run while
// its first program runs.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "command/session.h"
#include "kernel_tool_run.h"
#include "model/events.h"
#include "model/model.h"
#include "record/kernel.h"
#include "record/strace_reader.h"
#include "sandbox.h"

using namespace sandbox;
using namespace kernel_tool_run;
using nlohmann::json;

namespace {

// Fervane killed by the time limit, asleep on the full queue, before it
// wrote any of its narration (its output is block-buffered): where the
// kernel carries the sends' bytes (Linux 7), its records keep their texts
// all the same; where it does not, they have none, and none is made up.
TEST(KernelTool, AKilledProducersRecordsKeepTheirOwnTexts) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "producer-first", "--delay", "5000",
                                "--time-limit", "1"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(read_all(r.output + "/run.out"), "");
    trace::Trace t;
    std::string text;
    ASSERT_EQ(trace::kernel::read(r.output + "/run.raw", "", t, text), "");
    // Whether this kernel's send carries the bytes, as its format says.
    const bool carried = read_all(r.output + "/run.raw/syscalls.sys_enter_mq_timedsend.format")
                             .find("__data_loc char[] __u_msg_ptr_val;") != std::string::npos;
    EXPECT_EQ(t.bytes_read, carried);
    const trace::Model m = trace::build(t);
    ASSERT_EQ(m.records.size(), 11U);
    for (std::size_t k = 0; k < m.records.size(); ++k) {
        const trace::Record& rec = m.records[k];
        EXPECT_EQ(rec.text, carried ? "Automobile " + std::to_string(k) : "") << k;
        EXPECT_FALSE(t.calls[rec.send].has_told) << k;
        EXPECT_EQ(rec.entered, k < 10) << k;
        EXPECT_FALSE(rec.received) << k;
    }
    EXPECT_EQ(m.capacity, 10);
    EXPECT_EQ(trace::largest_depth(m).depth, 10);
    remove_tree(r.dir);
}

// --cpus: every program of the run ran on the CPUs listed and nowhere else,
// as the kernel's CPU switches show; on one CPU both programs share it.
TEST(KernelTool, TheProgramsRunOnTheCpusListedOnly) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const std::vector<int> mine = trace::usable_cpus();
    ASSERT_FALSE(mine.empty());
    std::vector<std::vector<int>> lists = {{mine.front()}};
    if (mine.size() >= 2) lists.push_back({mine[0], mine[1]});
    for (const std::vector<int>& cpus : lists) {
        const std::string list = trace::cpus_text(cpus);
        const ToolRun r =
            run_tool({"--recorder", "kernel", "--scenario", "producer-first", "--delay", "0", "--cpus", list});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("\ncpus        " + list + " only, for every program of the run\n"), std::string::npos)
            << r.out;
        trace::Trace t;
        std::string text;
        ASSERT_EQ(trace::kernel::read(r.output + "/run.raw", read_all(r.output + "/run.out"), t, text), "");
        std::map<int, std::string> programs;
        for (const trace::Call& c : t.calls) {
            if (c.name == "execve" && (c.program == "Fervane" || c.program == "Tolvisse")) programs[c.pid] = c.program;
        }
        ASSERT_EQ(programs.size(), 2U) << text;
        std::map<std::string, std::set<int>> ran_on;
        for (const trace::Switch& w : t.switches) {
            const auto p = programs.find(w.next);
            if (p != programs.end()) ran_on[p->second].insert(w.cpu);
        }
        for (const char* program : {"Fervane", "Tolvisse"}) {
            ASSERT_FALSE(ran_on[program].empty()) << program << " never ran\n" << text;
            for (const int cpu : ran_on[program]) {
                EXPECT_TRUE(std::count(cpus.begin(), cpus.end(), cpu) == 1) << program << " ran on CPU " << cpu
                                                                            << " with --cpus " << list;
            }
        }
        remove_tree(r.dir);
    }
}

// Whether this kernel takes event probes: one of this test's own, made and
// removed at once.
bool takes_event_probes() {
    const std::string mine = "serveur_trace_test_" + std::to_string(getpid()) + "/mq_open";
    if (!define_dynamic("e:" + mine + " syscalls.sys_enter_mq_open")) return false;
    EXPECT_TRUE(define_dynamic("-:" + mine)) << std::strerror(errno);
    return true;
}

// A programs' directory of stand-ins for Fervane and Tolvisse, with the
// real Quarel: "" or what failed.
std::string stand_ins(const std::string& dir, const std::string& fervane, const std::string& tolvisse) {
    if (mkdir(dir.c_str(), 0755) == -1) return dir + ": " + std::strerror(errno);
    const std::pair<const char*, std::string> links[] = {
        {"Fervane", fervane}, {"Tolvisse", tolvisse}, {"Quarel", programs_dir() + "/Quarel"}};
    for (const auto& [name, target] : links) {
        if (symlink(target.c_str(), (dir + "/" + name).c_str()) == -1) return std::string(name) + ": " + std::strerror(errno);
    }
    return "";
}

// Whose Fervane makes the queue for 5 records (and narrates as Fervane
// does), with the real Tolvisse.
std::string small_queue_programs(const std::string& dir) {
    return stand_ins(dir, SERVEUR_SMALL_PRODUCER, programs_dir() + "/Tolvisse");
}

// The queue made for 5 by the first open is a queue of 5 in every output of
// either recorder, though the second program's open asks for 10; its
// depth never goes above 5, and the producer waits on it.
TEST(KernelTool, TheCapacityIsTheCreatingOpensInEveryOutput) {
    SKIP_UNLESS_KERNEL_RECORDS();
    char dir[] = "/tmp/kernel-tool.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string progs = std::string(dir) + "/progs";
    ASSERT_EQ(small_queue_programs(progs), "");
    const bool eprobes = takes_event_probes();
    for (const char* recorder : {"kernel", "strace"}) {
        const ToolRun r = run_tool({"--recorder", recorder, "--scenario", "producer-first", "--programs", progs});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string summary = read_all(r.output + "/summary.txt");
        // The kernel's record has the open's attributes where the kernel
        // has event probes; else the sends asleep on the full queue show it.
        const bool probed = std::string(recorder) == "strace" || eprobes;
        if (std::string(recorder) == "kernel") {
            EXPECT_EQ(access((r.output + "/run.raw/probe.mq_attr.format").c_str(), F_OK) == 0, eprobes);
        }
        EXPECT_NE(summary.find(probed ? "\ndepth       largest 5 (capacity 5), first reached at "
                                      : "\ndepth       largest 5 (capacity 5, as a send asleep on the full queue shows),\n"
                                        "            first reached at "),
                  std::string::npos)
            << recorder << "\n" << summary;
        EXPECT_NE(summary.find("\nblocked     Fervane: "), std::string::npos) << summary;
        EXPECT_EQ(summary.find("\nblocked     Fervane: 0 sends"), std::string::npos) << recorder << "\n" << summary;
        // The timeline's capacity line is its top row.
        EXPECT_NE(summary.find("\n 5 |"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("\n 6 |"), std::string::npos) << summary;
        const json doc = json::parse(read_all(r.output + "/run.json"));
        EXPECT_EQ(doc.at("otherData").at("capacity"), 5) << recorder;
        const std::string svg = read_all(r.output + "/run.svg");
        EXPECT_NE(svg.find("capacity 5"), std::string::npos) << recorder;
        EXPECT_EQ(svg.find("capacity 10"), std::string::npos) << recorder;
        if (std::string(recorder) == "kernel") {
            trace::Trace t;
            std::string text;
            ASSERT_EQ(trace::kernel::read(r.output + "/run.raw", read_all(r.output + "/run.out"), t, text), "");
            EXPECT_EQ(t.attributes_read, probed);
            const trace::Model m = trace::build(t);
            EXPECT_EQ(m.capacity, 5);
            EXPECT_EQ(m.message_size, probed ? 500 : 0);
            EXPECT_EQ(m.capacity_seen_full, !probed);
            EXPECT_EQ(trace::largest_depth(m).depth, 5);
            // No dynamic event of the run's instance is left.
            const std::string group = "serveur_trace_" + std::to_string(r.pid) + "_";
            EXPECT_EQ(read_all(tracefs() + "/dynamic_events").find(group), std::string::npos);
        }
        remove_tree(r.dir);
    }
    // Traced runs count the queue full at 5; untraced ones take the
    // capacity from the queue itself (how often the sampler saw it full is
    // up to the machine).
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "producer-first", "--runs", "3", "--traced",
                                "--programs", progs},
                               false);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("the queue was full (5) in 3 of 3 runs (100 %)\n"), std::string::npos) << r.out;
    remove_tree(r.dir);
    const ToolRun u = run_tool({"--scenario", "producer-first", "--runs", "3", "--programs", progs}, false);
    ASSERT_EQ(u.code, 0) << u.err;
    EXPECT_NE(u.out.find("; the queue was full (5) in "), std::string::npos) << u.out;
    EXPECT_NE(u.out.find("\n            5     "), std::string::npos) << u.out;
    EXPECT_EQ(u.out.find("\n            6     "), std::string::npos) << u.out;
    remove_tree(u.dir);
    remove_tree(dir);
}

// The bulk pair (tests/fixtures/bulk.h) as Fervane and Tolvisse.
std::string bulk_programs(const std::string& dir) {
    return stand_ins(dir, SERVEUR_BULK_DIR "/bulk_producer", SERVEUR_BULK_DIR "/bulk_consumer");
}

// Events lost for real: a producer that asks the queue's attributes 400,000
// times before its 50 sends (some 30 MB of events) into ring buffers of
// 64 KB a CPU read only once the run ends (SERVEUR_TRACE_RING_KB), so that
// the kernel loses events whatever the machine's load. The tool says so and
// ends with status 1, the summary counts at least what the record holds and
// pairs no receive with a record by guess, and run.json draws no record's
// road.
TEST(KernelTool, EventsLostForRealAreSaidAndNoRecordIsPairedByGuess) {
    SKIP_UNLESS_KERNEL_RECORDS();
    char dir[] = "/tmp/kernel-tool.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string progs = std::string(dir) + "/progs";
    ASSERT_EQ(bulk_programs(progs), "");
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "producer-first", "--delay", "0", "--programs",
                                progs},
                               true, [](const std::string&, Spawn& s) {
                                   const std::function<void()> before = s.before;
                                   s.before = [before] {
                                       if (before) before();
                                       setenv("SERVEUR_TRACE_RING_KB", "64", 1);
                                       setenv("BULK_GETATTRS", "400000", 1);
                                       setenv("BULK_RECORDS", "50", 1);
                                   };
                               });
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    // Each line of the summary whole, its continuation lines joined (where
    // a line breaks moves with the counts).
    std::string summary = read_all(r.output + "/summary.txt");
    for (std::size_t at = 0; (at = summary.find("\n            ", at)) != std::string::npos;) {
        summary.replace(at, 13, " ");
    }
    const char* const gaps =
        "\ngaps        the processes, calls, waits and pauses above are those the record holds: more may "
        "be among the events lost\n";
    for (const char* said : {"\nrecords     at least ", " received; which record each receive took is not known: the record lost events\n",
                             "\nlost        ", " events lost or overwritten in the kernel's ring buffers: the record is not whole\n",
                             gaps,
                             "\nqueue depth over time: not known, the record lost events\n"}) {
        EXPECT_NE(summary.find(said), std::string::npos) << said << "\n" << summary;
    }
    // Where the producer's exec is among the events lost, it is a process of
    // no known program, and the summary is laid out by queue.
    EXPECT_TRUE(summary.find("\ndepth       not known: the record lost events (") != std::string::npos ||
                summary.find("; depth not known: the record lost events (") != std::string::npos)
        << summary;
    trace::Trace t;
    std::string text;
    ASSERT_EQ(trace::kernel::read(r.output + "/run.raw", read_all(r.output + "/run.out"), t, text), "");
    EXPECT_GT(t.lost, 0);
    const trace::Model m = trace::build(t);
    std::size_t receives = 0;
    for (const trace::Call& c : t.calls) receives += c.name == "mq_timedreceive" && c.finished && !c.failed ? 1 : 0;
    EXPECT_EQ(m.unpaired, static_cast<int>(receives));
    for (const trace::Record& rec : m.records) EXPECT_FALSE(rec.received) << rec.text;
    const json doc = json::parse(read_all(r.output + "/run.json"));
    EXPECT_EQ(doc.at("otherData").at("lost_events"), t.lost);
    for (const json& e : doc.at("traceEvents")) {
        EXPECT_NE(e.value("cat", ""), "record") << e.dump();
    }
    remove_tree(r.dir);
    remove_tree(dir);
}

// Traced consumer-first runs, where the queue seldom fills: their records
// show the capacity where the kernel takes event probes, or where a send
// slept on the full queue; elsewhere it is said not to be known, and no run
// is said to have filled a queue of capacity 0.
TEST(KernelTool, TracedRunsSayTheCapacityOnlyWhereARecordShowsIt) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const bool eprobes = takes_event_probes();
    const ToolRun r = run_tool(
        {"--recorder", "kernel", "--scenario", "consumer-first", "--delay", "200", "--runs", "2", "--traced"}, false);
    ASSERT_EQ(r.code, 0) << r.err;
    // Without an event probe only a send asleep on the full queue shows the
    // capacity, and whether one sleeps is up to the machine (on a busy one
    // Tolvisse may get no CPU before the queue fills): the verdict follows
    // what the runs themselves say of the producer's sends.
    const std::string blocked_line = "Fervane was blocked in a send (queue full) in ";
    const std::size_t at = r.out.find(blocked_line);
    ASSERT_NE(at, std::string::npos) << r.out;
    const bool shown = eprobes || std::strtol(r.out.c_str() + at + blocked_line.size(), nullptr, 10) > 0;
    const std::string said = shown ? "; the queue was full (10) in " : "; the queue's capacity is not known: no record shows it\n";
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("the queue was full (0)"), std::string::npos) << r.out;
    remove_tree(r.dir);
}

// --runs N --traced with either recorder: the queue full in every
// producer-first run, said to be recorded by the recorder that made them,
// and no instance left.
TEST(KernelTool, TracedRunsWithEitherRecorder) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const std::string heading =
        "serveur-trace: 3 traced runs of scenario producer-first: Fervane alone, Tolvisse started 200 ms later\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "(each recorded by the kernel's tracepoints, as a traced run;\n depths and waits read off each record)\n"
             "auto took the kernel: the kernel's tracing file system can be used\n"},
        {{"--recorder", "kernel"},
         "(each recorded by the kernel's tracepoints, as a traced run;\n depths and waits read off each record)\n\n"},
        {{"--recorder", "strace"}, "(each under strace, as a traced run;\n depths and waits read off each record)\n\n"}};
    for (const auto& [recorder, said] : cases) {
        std::vector<std::string> args = {"--scenario", "producer-first", "--delay", "200", "--runs", "3", "--traced"};
        args.insert(args.end(), recorder.begin(), recorder.end());
        const ToolRun r = run_tool(args, false);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, heading.size() + said.size()), heading + said) << r.out;
        EXPECT_NE(r.out.find("           10     3  ##################################################\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("the queue was full (10) in 3 of 3 runs (100 %)\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Fervane was blocked in a send (queue full) in 3 runs (100 %)\n"), std::string::npos)
            << r.out;
        for (const std::string& name : trace::kernel::instances()) {
            EXPECT_NE(name.rfind("serveur-trace-" + std::to_string(r.pid) + "-", 0), 0U) << name << " is left";
        }
        EXPECT_EQ(names_in(r.dir), std::vector<std::string>{});
        remove_tree(r.dir);
    }
}

// A summary's paragraph under `label` ("processes"), its wrapped lines
// joined; "" when there is none.
std::string paragraph(const std::string& summary, const std::string& label) {
    const std::string head = "\n" + label + std::string(12 - label.size(), ' ');
    const std::size_t at = summary.find(head);
    if (at == std::string::npos) return "";
    std::string p;
    std::size_t from = at + head.size();
    for (;;) {
        const std::size_t end = summary.find('\n', from);
        p += summary.substr(from, end - from);
        if (end == std::string::npos || summary.compare(end, 13, "\n            ") != 0) break;
        p += " ";
        from = end + 13;
    }
    return p;
}

// The programs of the summary's "processes" paragraph, "Fervane pid N
// killed by SIGKILL" and the like, pids left out, in order.
std::vector<std::string> processes_said(const std::string& summary) {
    std::vector<std::string> v;
    std::istringstream in(paragraph(summary, "processes"));
    std::string item;
    while (std::getline(in, item, ';')) {
        if (!item.empty() && item[0] == ' ') item.erase(0, 1);
        const std::size_t pid = item.find(" pid ");
        if (pid != std::string::npos) {
            const std::size_t end = item.find(' ', pid + 5);
            item.replace(pid + 5, end - pid - 5, "N");
        }
        v.push_back(item);
    }
    std::sort(v.begin(), v.end());
    return v;
}

// The record a run wrote, read back: the kernel's, or strace's.
trace::Model model_of(const std::string& output, bool kernel) {
    trace::Trace t;
    if (kernel) {
        std::string text;
        EXPECT_EQ(trace::kernel::read(output + "/run.raw", read_all(output + "/run.out"), t, text), "");
    } else {
        std::ifstream in(output + "/run.strace");
        t = trace::read(in);
    }
    return trace::build(t);
}

// A programs' directory of links: Quarel and Fervane, and as Tolvisse the
// probe, which never receives: the launcher waits on it until the limit.
void silent_consumer(const std::string& dir, Spawn& s) {
    const std::string progs = dir + "/progs";
    ASSERT_EQ(mkdir(progs.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(symlink(launcher().c_str(), (progs + "/Quarel").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(symlink(producer().c_str(), (progs + "/Fervane").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(symlink(probe().c_str(), (progs + "/Tolvisse").c_str()), 0) << std::strerror(errno);
    s.args.insert(s.args.end(), {"--programs", progs});
}

struct LimitCase {
    const char* name;
    std::vector<std::string> args;
    bool silent_consumer;
    std::vector<std::string> killed;  // the summary's processes, in order
    const char* records;              // its records line
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class KernelToolLimit : public testing::TestWithParam<std::tuple<const char*, LimitCase>> {};

// At the time limit every process of the run is killed, whichever recorder
// records it: nothing starts after it (the second program is never
// started, the launcher does not live on to end by itself), and the summary
// says so, one statement agreeing with the next.
TEST_P(KernelToolLimit, EveryProcessIsKilledAtTheLimitAndNothingStartsAfter) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const std::string recorder = std::get<0>(GetParam());
    const LimitCase& c = std::get<1>(GetParam());
    std::vector<std::string> args = {"--recorder", recorder, "--time-limit", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = run_tool(args, true, c.silent_consumer ? Prepare(silent_consumer) : Prepare());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string summary = read_all(r.output + "/summary.txt");
    EXPECT_NE(paragraph(summary, "run").find("; cut short by the time limit of 1 s: every process of the run was killed"),
              std::string::npos)
        << summary;
    EXPECT_EQ(processes_said(summary), c.killed) << summary;
    EXPECT_EQ(paragraph(summary, "records"), c.records) << summary;
    // What the record holds: only the programs started before the limit,
    // each killed.
    std::vector<std::string> recorded;
    const trace::Model m = model_of(r.output, recorder == "kernel");
    for (const trace::Process& p : m.processes) {
        if (p.role == trace::Role::other) continue;
        EXPECT_TRUE(p.ended && p.exit.killed && p.exit.signal == "SIGKILL") << p.program << " " << p.exit.code;
        recorded.push_back(p.program + " pid N killed by SIGKILL");
    }
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, c.killed);
    for (const std::string& name : trace::kernel::instances()) {
        EXPECT_NE(name.rfind("serveur-trace-" + std::to_string(r.pid) + "-", 0), 0U) << name << " is left";
    }
    remove_tree(r.dir);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, KernelToolLimit,
    testing::Combine(
        testing::Values("kernel", "strace"),
        testing::Values(LimitCase{"producer_first",
                                  {"--scenario", "producer-first", "--delay", "3000"},
                                  false,
                                  {"Fervane pid N killed by SIGKILL"},
                                  "10 sent, 0 received"},
                        LimitCase{"consumer_first",
                                  {"--scenario", "consumer-first", "--delay", "3000"},
                                  false,
                                  {"Tolvisse pid N killed by SIGKILL"},
                                  "0 sent, 0 received"},
                        LimitCase{"launcher_silent_consumer",
                                  {"--scenario", "launcher"},
                                  true,
                                  {"Fervane pid N killed by SIGKILL", "Quarel pid N killed by SIGKILL",
                                   "Tolvisse pid N killed by SIGKILL"},
                                  "10 sent, 0 received"})),
    [](const testing::TestParamInfo<std::tuple<const char*, LimitCase>>& i) {
        return std::string(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
    });

// Ctrl-C while the first program runs ends the run then, with either
// recorder: the tool is gone long before the second program was due (10 s
// in), nothing is written, and no instance is left.
TEST(KernelTool, AnInterruptionEndsTheRunWhileItsFirstProgramRuns) {
    SKIP_UNLESS_KERNEL_RECORDS();
    for (const char* recorder : {"kernel", "strace"}) {
        SCOPED_TRACE(recorder);
        char dir[] = "/tmp/kernel-tool.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        Spawn s;
        s.path = programs_dir() + "/serveur-trace";
        s.args = {"--recorder", recorder, "--scenario", "producer-first", "--delay", "10000", "--time-limit", "60",
                  "--output", std::string(dir) + "/out"};
        const Capture out, err;
        s.out = out.fd();
        s.err = err.fd();
        struct timespec t0 {};
        (void)clock_gettime(CLOCK_MONOTONIC, &t0);
        const pid_t pid = spawn(s);
        // Once the run is under way (the driver has made run.out in the
        // scratch directory, then starts Fervane), and half a second more,
        // Ctrl-C.
        bool running = false;
        for (int i = 0; i < 1000 && !running; ++i) {
            for (const std::string& n : names_in(dir)) {
                struct stat st {};
                running = running || stat((std::string(dir) + "/" + n + "/run.out").c_str(), &st) == 0;
            }
            if (!running) usleep(10000);
        }
        EXPECT_TRUE(running) << "the run never started";
        usleep(500000);
        (void)kill(pid, SIGINT);
        EXPECT_EQ(exit_code(wait_for(pid)), 130) << err.text();
        struct timespec t1 {};
        (void)clock_gettime(CLOCK_MONOTONIC, &t1);
        EXPECT_LT(t1.tv_sec - t0.tv_sec, 10) << "the tool lived on to the second program's start";
        EXPECT_EQ(err.text(), "serveur-trace: interrupted: nothing written\n");
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(names_in(dir), std::vector<std::string>{});
        for (const std::string& name : trace::kernel::instances()) {
            EXPECT_NE(name.rfind("serveur-trace-" + std::to_string(pid) + "-", 0), 0U) << name;
        }
        remove_tree(dir);
    }
}

}  // namespace
