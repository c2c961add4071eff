// serveur-trace with the kernel recorder, end to end, as root: each scenario
// recorded for real, its outputs read back, the tracing instance gone
// afterwards and the machine's own tracing state as it was. The recorder's
// event filter takes pids of the initial PID namespace, so the tool runs here
// without the sandbox's namespaces; it makes its own for the run, and opens
// no queue outside them.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "events.h"
#include "isolation.h"
#include "kernel.h"
#include "model.h"
#include "sandbox.h"
#include "session.h"

using namespace sandbox;
using nlohmann::json;

namespace {

bool has_cap_sys_admin() {
    __user_cap_header_struct h {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] {};
    if (syscall(SYS_capget, &h, d) != 0) return false;
    return (d[CAP_SYS_ADMIN / 32].effective & (1U << (CAP_SYS_ADMIN % 32))) != 0;
}

// Where the tracing file system is mounted, from /proc/mounts ("" if not).
std::string tracefs() {
    std::ifstream mounts("/proc/mounts");
    std::string dev;
    std::string dir;
    std::string type;
    std::string rest;
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
        if (type == "tracefs") return dir;
    }
    return "";
}

// The top-level instance's settings that a recorder could change.
std::map<std::string, std::string> top_level_state() {
    std::map<std::string, std::string> s;
    const std::string dir = tracefs();
    for (const char* f : {"tracing_on", "trace_clock", "current_tracer", "set_event", "set_event_pid",
                          "options/event-fork", "buffer_size_kb", "events/sched/sched_switch/enable",
                          "events/syscalls/sys_enter_mq_timedsend/enable", "events/sched/sched_switch/filter"}) {
        s[f] = read_all(dir + "/" + f);
    }
    return s;
}

// Whether this process is in the initial PID namespace, whose pids the
// recorder's event filter takes.
bool initial_pid_namespace() {
    char buf[64];
    const ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    return n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "pid:[4026531836]";
}

// Skips where the kernel recorder cannot run, saying why; fails instead
// under CI as root with CAP_SYS_ADMIN in the initial PID namespace, where it
// must.
#define SKIP_UNLESS_KERNEL_RECORDS()                                                                        \
    do {                                                                                                    \
        const std::string missing = trace::kernel::unavailable();                                           \
        if (!missing.empty()) {                                                                             \
            if (isolation::required() && geteuid() == 0 && has_cap_sys_admin() && initial_pid_namespace()) { \
                FAIL() << "the kernel recorder must run here: " << missing;                                 \
            }                                                                                               \
            GTEST_SKIP() << "the kernel recorder cannot run here: " << missing;                             \
        }                                                                                                   \
    } while (false)

struct ToolRun {
    int code = -1;
    pid_t pid = -1;
    std::string out;
    std::string err;
    std::string dir;     // the working directory
    std::string output;  // the output directory
};

// Runs the tool in a fresh directory with `args` and, unless told not to,
// --output.
ToolRun run_tool(const std::vector<std::string>& args, bool output = true) {
    ToolRun r;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kernel-tool.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return r;
    }
    r.dir = buf.data();
    r.output = r.dir + "/out";
    Spawn s;
    s.path = programs_dir() + "/serveur-trace";
    s.args = args;
    if (output) s.args.insert(s.args.end(), {"--output", r.output});
    s.cwd = r.dir;
    // LeakSanitizer cannot work in a traced process (sanitizer builds), and
    // a run may be under strace.
    s.before = [] {
        const char* asan = std::getenv("ASAN_OPTIONS");
        if (asan != nullptr) setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
    };
    const Capture out, err;
    s.out = out.fd();
    s.err = err.fd();
    r.pid = spawn(s);
    r.code = exit_code(wait_for(r.pid));
    r.out = out.text();
    r.err = err.text();
    return r;
}

void remove_tree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == -1) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& n : names_in(path)) {
            std::string entry = path;
            remove_tree(entry.append("/").append(n));
        }
        (void)rmdir(path.c_str());
    } else {
        (void)unlink(path.c_str());
    }
}

struct Case {
    const char* scenario;
    const char* how;
    trace::Role waits;   // who must sleep on the queue at least once (other: no one)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario; }

class KernelTool : public testing::TestWithParam<Case> {};

TEST_P(KernelTool, RecordsTheRunAndLeavesTheMachineAsItWas) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const Case& c = GetParam();
    const std::map<std::string, std::string> before = top_level_state();
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", c.scenario});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names_in(r.output),
              (std::vector<std::string>{"run.events", "run.json", "run.out", "run.raw", "run.svg", "summary.txt"}));
    const std::string summary = read_all(r.output + "/summary.txt");
    EXPECT_EQ(summary_heading(summary),
              std::string("serveur-trace, ") + c.scenario + ": " + c.how + "; recorded by the kernel (asked for)");
    EXPECT_NE(summary.find("\ncorrections none: "), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\nlost "), std::string::npos) << summary;
    EXPECT_EQ(r.out, summary + "\nwritten: " + r.output +
                         "/\n"
                         "  run.events   the kernel's record\n"
                         "  run.raw/     its ring buffers and event formats\n"
                         "  run.out      what the programs printed\n"
                         "  run.json     the trace for trace viewers (Perfetto UI, DevTools, speedscope)\n"
                         "  run.svg      the picture\n"
                         "  summary.txt  the summary above\n");

    // The record read back is run.events, and holds the whole exchange.
    trace::Trace t;
    std::string text;
    ASSERT_EQ(trace::kernel::read(r.output + "/run.raw", read_all(r.output + "/run.out"), t, text), "");
    EXPECT_EQ(text, read_all(r.output + "/run.events"));
    EXPECT_EQ(t.lost, 0);
    const trace::Model m = trace::build(t);
    ASSERT_EQ(m.records.size(), 20U);
    for (std::size_t k = 0; k < m.records.size(); ++k) {
        EXPECT_EQ(m.records[k].text, "Automobile " + std::to_string(k));
        EXPECT_TRUE(m.records[k].received && !m.records[k].mismatch) << k;
    }
    EXPECT_EQ(m.out_of_order, 0);
    EXPECT_EQ(m.corrections, 0);
    // A wake-up for every call that slept, from inside the other's call.
    std::size_t blocked = 0;
    for (std::size_t i = 0; i < t.calls.size(); ++i) blocked += m.blocked[i] ? 1 : 0;
    EXPECT_EQ(m.wakeups.size(), blocked);
    // Each woken by the other program; the one that must wait did (the
    // other may too, on a busy machine).
    bool waited = c.waits == trace::Role::other;
    for (const trace::WakeUp& u : m.wakeups) {
        ASSERT_TRUE(u.found && u.from_call && u.ran) << t.calls[u.call].line;
        const trace::Role woken = trace::find_process(m, t.calls[u.call].pid)->role;
        EXPECT_NE(trace::find_process(m, u.by)->role, woken) << t.calls[u.call].line;
        waited = waited || woken == c.waits;
    }
    EXPECT_TRUE(waited) << summary;
    // run.json: a flow for each wake-up, and the recorder named.
    const json doc = json::parse(read_all(r.output + "/run.json"));
    EXPECT_EQ(doc.at("otherData").at("recorder"), "the kernel");
    std::size_t flows = 0;
    for (const json& e : doc.at("traceEvents")) {
        if (e.value("cat", "") == "wake-up" && e.at("ph") == "f") ++flows;
    }
    EXPECT_EQ(flows, m.wakeups.size());

    // Nothing of the recorder is left, and the top level is untouched.
    for (const std::string& name : trace::kernel::instances()) {
        EXPECT_NE(name.rfind("serveur-trace-" + std::to_string(r.pid) + "-", 0), 0U) << name << " is left";
    }
    EXPECT_EQ(top_level_state(), before);
    EXPECT_EQ(read_all(tracefs() + "/dynamic_events").find("serveur_trace_" + std::to_string(r.pid) + "_"),
              std::string::npos);
    remove_tree(r.dir);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, KernelTool,
    testing::Values(Case{"launcher", "Quarel starts Fervane and Tolvisse", trace::Role::other},
                    Case{"producer-first", "Fervane alone, Tolvisse started 50 ms later", trace::Role::producer},
                    Case{"consumer-first", "Tolvisse alone, Fervane started 50 ms later", trace::Role::consumer}),
    [](const testing::TestParamInfo<Case>& i) {
        std::string n = i.param.scenario;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

// As root where the tracing file system can be used, auto takes the kernel
// and says why.
TEST(KernelTool, AutoTakesTheKernelWhereItCanRecord) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const ToolRun r = run_tool({"--scenario", "producer-first"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string summary = read_all(r.output + "/summary.txt");
    EXPECT_EQ(summary_heading(summary),
              "serveur-trace, producer-first: Fervane alone, Tolvisse started 50 ms later; recorded by the kernel "
              "(auto: the kernel's tracing file system can be used)");
    const json doc = json::parse(read_all(r.output + "/run.json"));
    EXPECT_EQ(doc.at("otherData").at("recorder_chosen"), "auto: the kernel's tracing file system can be used");
    remove_tree(r.dir);
}

// A run cut short by the time limit: the instance goes all the same.
TEST(KernelTool, ARunCutShortLeavesNoInstance) {
    SKIP_UNLESS_KERNEL_RECORDS();
    // Tolvisse alone, Fervane started long after the limit: the consumer
    // waits on the empty queue until every process is killed.
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "consumer-first", "--delay", "5000",
                            "--time-limit", "1"});
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string summary = read_all(r.output + "/summary.txt");
    EXPECT_NE(summary.find("; cut short by the time limit of"), std::string::npos) << summary;
    for (const std::string& name : trace::kernel::instances()) {
        EXPECT_NE(name.rfind("serveur-trace-" + std::to_string(r.pid) + "-", 0), 0U) << name << " is left";
    }
    remove_tree(r.dir);
}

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

// Interrupted (Ctrl-C) while the programs run: nothing written, and the
// instance goes all the same.
TEST(KernelTool, AnInterruptedRunLeavesNoInstance) {
    SKIP_UNLESS_KERNEL_RECORDS();
    char dir[] = "/tmp/kernel-tool.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Spawn s;
    s.path = programs_dir() + "/serveur-trace";
    s.args = {"--recorder", "kernel", "--scenario", "consumer-first", "--delay", "5000", "--output",
              std::string(dir) + "/out"};
    const Capture out, err;
    s.out = out.fd();
    s.err = err.fd();
    const pid_t pid = spawn(s);
    const std::string mine = "serveur-trace-" + std::to_string(pid) + "-";
    // Once its instance is there and the run under way, Ctrl-C.
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        for (const std::string& name : trace::kernel::instances()) seen = seen || name.rfind(mine, 0) == 0;
        if (!seen) usleep(10000);
    }
    usleep(300000);
    (void)kill(pid, SIGINT);
    EXPECT_EQ(exit_code(wait_for(pid)), 130) << err.text();
    EXPECT_TRUE(seen) << "no instance seen for " << mine;
    EXPECT_EQ(err.text(), "serveur-trace: interrupted: nothing written\n");
    for (const std::string& name : trace::kernel::instances()) EXPECT_NE(name.rfind(mine, 0), 0U) << name;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
    remove_tree(dir);
}

// /proc/PID/stat's 22nd field: when the process started.
std::string started(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string word;
    for (int field = 3; field <= 22 && rest >> word; ++field) {
    }
    return word;
}

// Appends a definition to the tracing file system's dynamic_events, in one
// write: true when taken.
bool define_dynamic(const std::string& definition) {
    const int fd = open((tracefs() + "/dynamic_events").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd == -1) return false;
    const std::string line = definition + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    (void)close(fd);
    return ok;
}

// An instance left by a process that no longer runs is removed at the next
// start; one whose maker still runs (this test) is left alone.
TEST(KernelTool, AStaleInstanceGoesAndALiveOneStays) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    const std::string when = started(gone);
    (void)wait_for(gone);
    const std::string instances = tracefs() + "/instances/";
    const std::string stale = "serveur-trace-" + std::to_string(gone) + "-" + when;
    const std::string live = "serveur-trace-" + std::to_string(getpid()) + "-" + started(getpid());
    ASSERT_EQ(mkdir((instances + stale).c_str(), 0750), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir((instances + live).c_str(), 0750), 0) << std::strerror(errno);
    // The instances' dynamic events too: a stale one whose instance is gone
    // already, and the live one's (uprobes on this test's own file).
    const std::string probes = tracefs() + "/dynamic_events";
    const std::string stale_probe = "serveur_trace_" + std::to_string(gone) + "_" + when + "/mq_attr";
    std::string live_probe = live;
    std::replace(live_probe.begin(), live_probe.end(), '-', '_');
    live_probe += "/mq_attr";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string exe(self, static_cast<std::size_t>(n));
    for (const std::string& probe : {stale_probe, live_probe}) {
        ASSERT_TRUE(define_dynamic("p:" + probe + " " + exe + ":0x0")) << probe << ": " << std::strerror(errno);
    }
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "launcher"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> left = trace::kernel::instances();
    EXPECT_EQ(std::count(left.begin(), left.end(), stale), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), live), 1);
    const bool stale_left = read_all(probes).find(stale_probe) != std::string::npos;
    EXPECT_FALSE(stale_left) << read_all(probes);
    EXPECT_NE(read_all(probes).find(live_probe), std::string::npos) << read_all(probes);
    (void)rmdir((instances + stale).c_str());
    EXPECT_EQ(rmdir((instances + live).c_str()), 0) << std::strerror(errno);
    if (stale_left) (void)define_dynamic("-:" + stale_probe);
    EXPECT_TRUE(define_dynamic("-:" + live_probe)) << std::strerror(errno);
    EXPECT_EQ(read_all(probes).find(live_probe), std::string::npos) << read_all(probes);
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

// A programs' directory whose Fervane makes the queue for 5 records (and
// narrates as Fervane does), with the real Tolvisse and Quarel: "" or what
// failed.
std::string small_queue_programs(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) == -1) return dir + ": " + std::strerror(errno);
    const std::pair<const char*, std::string> links[] = {{"Fervane", SERVEUR_SMALL_PRODUCER},
                                                          {"Tolvisse", programs_dir() + "/Tolvisse"},
                                                          {"Quarel", programs_dir() + "/Quarel"}};
    for (const auto& [name, target] : links) {
        if (symlink(target.c_str(), (dir + "/" + name).c_str()) == -1) return std::string(name) + ": " + std::strerror(errno);
    }
    return "";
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
    // Traced runs count the queue full at 5.
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "producer-first", "--runs", "3", "--traced",
                                "--programs", progs},
                               false);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("the queue was full (5) in 3 of 3 runs (100 %)\n"), std::string::npos) << r.out;
    remove_tree(r.dir);
    remove_tree(dir);
}

// Traced consumer-first runs, where the queue never fills: their records
// show the capacity where the kernel takes event probes; elsewhere it is
// said not to be known, and no run is said to have filled the queue.
TEST(KernelTool, TracedRunsSayTheCapacityOnlyWhereARecordShowsIt) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const bool eprobes = takes_event_probes();
    const ToolRun r = run_tool(
        {"--recorder", "kernel", "--scenario", "consumer-first", "--delay", "200", "--runs", "2", "--traced"}, false);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string said = eprobes ? "; the queue was full (10) in 0 of 2 runs (0 %)\n"
                                     : "; the queue's capacity is not known: no record shows it\n";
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

}  // namespace
