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
#include <time.h>
#include <unistd.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model/events.h"
#include "isolation.h"
#include "record/kernel.h"
#include "model/model.h"
#include "record/strace_reader.h"
#include "sandbox.h"
#include "command/session.h"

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
// must. Where it can, the run still needs private IPC, PID and mount
// namespaces of its own (root without CAP_SYS_ADMIN, as in a container, gets
// them only through a user namespace): where the sandbox cannot make those
// either, the test skips with the refusal as the others do, and fails under
// CI or where a plain user namespace is made beside it.
#define SKIP_UNLESS_KERNEL_RECORDS()                                                                        \
    do {                                                                                                    \
        const std::string missing = trace::kernel::unavailable();                                           \
        if (!missing.empty()) {                                                                             \
            if (isolation::required() && geteuid() == 0 && has_cap_sys_admin() && initial_pid_namespace()) { \
                FAIL() << "the kernel recorder must run here: " << missing;                                 \
            }                                                                                               \
            GTEST_SKIP() << "the kernel recorder cannot run here: " << missing;                             \
        }                                                                                                   \
        const Outcome run_namespaces = isolate([] { return 0; });                                           \
        SKIP_UNLESS_RAN(run_namespaces);                                                                    \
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
// --output; `prepare`, when given, fills the directory first and may change
// how the tool is started.
using Prepare = std::function<void(const std::string& dir, Spawn& s)>;
ToolRun run_tool(const std::vector<std::string>& args, bool output = true, const Prepare& prepare = nullptr) {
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
    if (prepare) prepare(r.dir, s);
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

// A process this test made that has ended: reaped (gone), or left a zombie
// until `reap` is called. Its pid and start time name what it "owned".
class Ended {
public:
    explicit Ended(bool zombie) {
        pid_ = fork();
        if (pid_ == 0) _exit(0);
        // A zombie keeps its start time in /proc until it is reaped.
        while (pid_ > 0 && proc_state(pid_) != 'Z') usleep(1000);
        when_ = started(pid_);
        if (!zombie) reap();
    }
    ~Ended() { reap(); }
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    void reap() {
        if (pid_ > 0) (void)wait_for(pid_);
        reaped_ = true;
    }
    std::string name() const { return std::to_string(pid_) + "-" + when_; }

private:
    pid_t pid_ = -1;
    std::string when_;
    bool reaped_ = false;
};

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
// start, whether that process was reaped or is a zombie that nothing reaps
// (a killed tool whose parent is gone); one whose maker still runs (this
// test) is left alone. So are the scratch directories beside the output
// and under TMPDIR: a stale one goes, a live one's stays.
TEST(KernelTool, WhatToolsThatNoLongerRunLeftGoesAndALiveOnesStays) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const Ended gone(false);
    const Ended zombie(true);
    const std::string instances = tracefs() + "/instances/";
    const std::string self = std::to_string(getpid()) + "-" + started(getpid());
    const std::string ns = "4026531836-";  // the initial PID namespace's, which the kernel recorder runs in
    const std::vector<std::string> stale = {"serveur-trace-" + gone.name(), "serveur-trace-" + zombie.name()};
    const std::string live = "serveur-trace-" + self;
    for (const std::string& n : stale) ASSERT_EQ(mkdir((instances + n).c_str(), 0750), 0) << n << std::strerror(errno);
    ASSERT_EQ(mkdir((instances + live).c_str(), 0750), 0) << std::strerror(errno);
    // Scratch directories, each with a file in it, of the single run (beside
    // the output) and of --runs --traced (under TMPDIR).
    struct Where {
        std::vector<std::string> args;
        bool output;
        const char* stem;
    };
    // The instances' dynamic events too: a stale one whose instance is gone
    // already, and the live one's (uprobes on this test's own file, defined
    // and never enabled).
    const std::string probes = tracefs() + "/dynamic_events";
    const auto group = [](std::string name) {
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    };
    const std::string stale_probe = "serveur_trace_" + group(gone.name()) + "/mq_attr";
    const std::string live_probe = group(live) + "/mq_attr";
    char exe_path[4096];
    const ssize_t length = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
    ASSERT_GT(length, 0);
    const std::string exe(exe_path, static_cast<std::size_t>(length));
    for (const std::string& probe : {stale_probe, live_probe}) {
        ASSERT_TRUE(define_dynamic(std::string("p:").append(probe).append(" ").append(exe).append(":0x0")))
            << probe << ": " << std::strerror(errno);
    }
    for (const Where& w : {Where{{"--scenario", "launcher"}, true, ".serveur-trace-"},
                           Where{{"--scenario", "launcher", "--runs", "1", "--traced"}, false, ".serveur-trace-runs-"}}) {
        SCOPED_TRACE(w.stem);
        std::vector<std::string> args = {"--recorder", "kernel"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        const std::vector<std::string> left_scratch = {w.stem + ns + gone.name() + ".AbC123",
                                                       w.stem + ns + zombie.name() + ".dEf456"};
        const std::string live_scratch = std::string(w.stem).append(ns).append(self).append(".gHi789");
        // The same pid in another PID namespace is no process of this one's:
        // left alone.
        const std::string foreign_scratch = std::string(w.stem) + "4026531999-" + gone.name() + ".jKl012";
        const ToolRun r = run_tool(args, w.output, [&](const std::string& dir, Spawn& s) {
            for (const std::string& n : {left_scratch[0], left_scratch[1], live_scratch, foreign_scratch}) {
                std::string made = dir;
                ASSERT_EQ(mkdir(made.append("/").append(n).c_str(), 0700), 0) << std::strerror(errno);
                std::ofstream(made + "/run.out") << "left\n";
            }
            const std::function<void()> before = s.before;
            s.before = [before, dir] {
                if (before) before();
                setenv("TMPDIR", dir.c_str(), 1);
            };
        });
        EXPECT_EQ(r.code, 0) << r.err;
        std::vector<std::string> expected = {live_scratch, foreign_scratch};
        if (w.output) expected.emplace_back("out");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(r.dir), expected);
        const std::vector<std::string> left = trace::kernel::instances();
        for (const std::string& n : stale) EXPECT_EQ(std::count(left.begin(), left.end(), n), 0) << n;
        EXPECT_EQ(std::count(left.begin(), left.end(), live), 1);
        remove_tree(r.dir);
    }
    const bool stale_left = read_all(probes).find(stale_probe) != std::string::npos;
    EXPECT_FALSE(stale_left) << read_all(probes);
    EXPECT_NE(read_all(probes).find(live_probe), std::string::npos) << read_all(probes);
    if (stale_left) (void)define_dynamic("-:" + stale_probe);
    EXPECT_TRUE(define_dynamic("-:" + live_probe)) << std::strerror(errno);
    EXPECT_EQ(read_all(probes).find(live_probe), std::string::npos) << read_all(probes);
    for (const std::string& n : stale) (void)rmdir((instances + n).c_str());
    EXPECT_EQ(rmdir((instances + live).c_str()), 0) << std::strerror(errno);
}

// Where the tracing file system is not mounted, the tool mounts it in a
// mount namespace of its own: the mounts it was started among are the
// same after it, and it recorded the run. (The tool runs in a mount
// namespace of this test's, where tracefs is unmounted first.)
TEST(KernelTool, ATracingFileSystemItMountsIsNotLeftMounted) {
    SKIP_UNLESS_KERNEL_RECORDS();
    // (Without it the tool could not mount the tracing file system either.)
    if (!has_cap_sys_admin()) {
        GTEST_SKIP() << "a mount namespace in which to unmount the tracing file system needs CAP_SYS_ADMIN";
    }
    const std::string script =
        "grep ' tracefs ' /proc/self/mounts | while read -r dev dir rest; do umount \"$dir\" || exit 1; done\n"
        "before=$(cat /proc/self/mounts)\n"
        "\"$0\" \"$@\" >/dev/null; status=$?\n"
        "after=$(cat /proc/self/mounts)\n"
        "echo \"status $status\"\n"
        "[ \"$before\" = \"$after\" ] && echo 'mounts as they were' || echo \"$after\" | grep tracefs\n";
    const std::string unshare = "/usr/bin/unshare";
    if (access(unshare.c_str(), X_OK) == -1) GTEST_SKIP() << unshare << ": " << std::strerror(errno);
    const ToolRun r = run_tool({}, true, [&](const std::string& dir, Spawn& s) {
        s.path = unshare;
        s.args = {"--mount", "--propagation", "private", "sh", "-c", script, programs_dir() + "/serveur-trace",
                  "--recorder", "kernel", "--scenario", "launcher", "--output", dir + "/out"};
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "status 0\nmounts as they were\n") << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names_in(r.output), (std::vector<std::string>{"run.events", "run.json", "run.out", "run.raw",
                                                            "run.svg", "summary.txt"}));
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

// The programs of a run hold no file of the tool's tracing instance: one
// that outlived the tool would keep the instance from being removed, for
// good. Fervane here is the probe, which says what it holds open there,
// then waits until the time limit kills it.
TEST(KernelTool, TheRunsProgramsHoldNoFileOfTheInstance) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "producer-first", "--delay", "3000",
                                "--time-limit", "1"},
                               true, [](const std::string& dir, Spawn& s) {
                                   const std::string progs = dir + "/progs";
                                   ASSERT_EQ(mkdir(progs.c_str(), 0755), 0) << std::strerror(errno);
                                   ASSERT_EQ(symlink(probe().c_str(), (progs + "/Fervane").c_str()), 0)
                                       << std::strerror(errno);
                                   ASSERT_EQ(symlink(consumer().c_str(), (progs + "/Tolvisse").c_str()), 0)
                                       << std::strerror(errno);
                                   s.args.insert(s.args.end(), {"--programs", progs});
                               });
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_all(r.output + "/run.out"), "");
    remove_tree(r.dir);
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

// No other process can remove a running tool's instance: the kernel
// refuses while the tool holds it open, and the run goes on to its end.
TEST(KernelTool, ARunningToolsInstanceCannotBeRemovedFromUnderIt) {
    SKIP_UNLESS_KERNEL_RECORDS();
    char dir[] = "/tmp/kernel-tool.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Spawn s;
    s.path = programs_dir() + "/serveur-trace";
    // Tolvisse waits on the empty queue until the limit.
    s.args = {"--recorder", "kernel", "--scenario", "consumer-first", "--delay", "5000", "--time-limit", "2",
              "--output", std::string(dir) + "/out"};
    const Capture out, err;
    s.out = out.fd();
    s.err = err.fd();
    const pid_t pid = spawn(s);
    const std::string mine = "serveur-trace-" + std::to_string(pid) + "-";
    std::string name;
    for (int waited = 0; waited < kPatienceMs && name.empty(); waited += 10) {
        for (const std::string& n : trace::kernel::instances()) {
            if (n.rfind(mine, 0) == 0) name = n;
        }
        if (name.empty()) usleep(10000);
    }
    ASSERT_NE(name, "") << "no instance seen for " << mine;
    // Made, then held open: the removal is tried once the tool holds it.
    const std::string files = "/instances/" + name + "/";
    const auto holding = [&] {
        const std::vector<pid_t> h = holders(files);
        return std::find(h.begin(), h.end(), pid) != h.end();
    };
    for (int waited = 0; waited < kPatienceMs && !holding(); ++waited) usleep(1000);
    ASSERT_TRUE(holding()) << "the tool never held its instance " << name << " open";
    const int removed = rmdir((tracefs() + "/instances/" + name).c_str());
    const int e = errno;
    EXPECT_EQ(removed, -1) << "the instance was removed from under the tool";
    EXPECT_EQ(e, EBUSY) << std::strerror(e);
    EXPECT_EQ(exit_code(wait_for(pid)), 1) << err.text();
    EXPECT_EQ(err.text(), "");
    EXPECT_NE(read_all(std::string(dir) + "/out/summary.txt").find("; cut short by the time limit of"),
              std::string::npos);
    const std::vector<std::string> left = trace::kernel::instances();
    EXPECT_EQ(std::count(left.begin(), left.end(), name), 0);
    remove_tree(dir);
}

}  // namespace
