// The command stage with the kernel recorder, end to end, as root: each
// scenario recorded for real, its outputs read back, and the recorder's
// tracing instance and dynamic events gone afterwards with the machine's own
// tracing state as it was, whether the run ended, was cut short or was
// interrupted; what tools that no longer run left is removed, a live one's
// kept; the tracing file system it mounts is not left mounted, and no
// program of the run, nor any other process, holds or removes a running
// tool's instance.
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/programs.h"
#include "kernel_tool_run.h"
#include "model/events.h"
#include "model/model.h"
#include "record/kernel.h"
#include "sandbox.h"

using namespace sandbox;
using namespace kernel_tool_run;
using nlohmann::json;

namespace {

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
    // run.dat where trace-cmd is there (trace_dat_test.cpp reads it).
    const bool dat = !trace::on_path("trace-cmd").empty();
    std::vector<std::string> files{"run.events", "run.json", "run.out", "run.raw", "run.svg", "summary.txt"};
    if (dat) files.insert(files.begin(), "run.dat");
    EXPECT_EQ(names_in(r.output), files);
    const std::string summary = read_all(r.output + "/summary.txt");
    EXPECT_EQ(summary_heading(summary),
              std::string("serveur-trace, ") + c.scenario + ": " + c.how + "; recorded by the kernel (asked for)");
    EXPECT_NE(summary.find("\ncorrections none: "), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\nlost "), std::string::npos) << summary;
    EXPECT_EQ(r.out, summary + "\nwritten: " + r.output +
                         "/\n"
                         "  run.events   the kernel's record\n"
                         "  run.raw/     its ring buffers and event formats\n" +
                         (dat ? "  run.dat      the same for trace-cmd report and KernelShark\n"
                              : "  no run.dat:  trace-cmd is not installed\n") +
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
    // trace-cmd, where it is there, made run.dat among the tool's mounts.
    std::vector<std::string> files{"run.events", "run.json", "run.out", "run.raw", "run.svg", "summary.txt"};
    if (!trace::on_path("trace-cmd").empty()) files.insert(files.begin(), "run.dat");
    EXPECT_EQ(names_in(r.output), files);
    remove_tree(r.dir);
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
