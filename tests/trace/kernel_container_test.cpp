// The kernel recorder where the tool runs in a PID namespace of its own, as
// in a container run as root with the tracing file system: the tool is
// started as the first process of a new PID namespace with a /proc of its
// own (unshare --pid --fork --mount-proc). It records the run with the
// kernel, asked for or through auto; its outputs give the machine's pids,
// those of the record; its instance goes afterwards, and of the instances
// other tools made it removes only the stale one named in its own view.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "isolation.h"
#include "base/programs.h"
#include "kernel_tool_run.h"
#include "record/kernel.h"
#include "sandbox.h"

using namespace sandbox;
using namespace kernel_tool_run;

namespace {

const char* const kUnshare = "/usr/bin/unshare";

// Why the tool cannot be started in a PID namespace of its own here, "" when
// it can: unshare missing, or the namespace refused (root without
// CAP_SYS_ADMIN, or not root).
std::string no_pid_namespace() {
    if (access(kUnshare, X_OK) == -1) return std::string(kUnshare) + ": " + std::strerror(errno);
    const ToolRun r = run_tool({}, false, [](const std::string&, Spawn& s) {
        s.path = kUnshare;
        s.args = {"--pid", "--fork", "--mount-proc", "true"};
    });
    if (r.code != 0) return "unshare --pid --fork --mount-proc refused: " + r.err;
    remove_tree(r.dir);
    return "";
}

// Where the kernel records (else skipped, or failed under CI, as every
// kernel tool test), the tool must also be able to start in a PID namespace
// of its own as root: skipped otherwise, failed instead under CI as root
// with CAP_SYS_ADMIN (without it, unshare --pid is refused).
#define SKIP_UNLESS_CONTAINED()                                                                \
    do {                                                                                       \
        SKIP_UNLESS_KERNEL_RECORDS();                                                          \
        const std::string refused = no_pid_namespace();                                        \
        const bool must = isolation::required() && geteuid() == 0 && has_cap_sys_admin();      \
        if (!refused.empty() && must) FAIL() << refused;                                       \
        if (!refused.empty()) GTEST_SKIP() << "no PID namespace of the tool's own: " << refused; \
    } while (false)

// The tool run with `args` as the first process of a PID namespace of its
// own: a shell there writes the namespace's number (of /proc/self/ns/pid)
// into the run's directory, file "ns", makes the instance `stale` names in
// it (its NS replaced by that number) when asked, then becomes the tool.
ToolRun contained(const std::vector<std::string>& args, const std::string& stale = "") {
    const std::string script =
        "readlink /proc/self/ns/pid | tr -dc 0-9 >ns || exit 90\n"
        "if [ -n \"$2\" ]; then mkdir \"$1/instances/$(echo \"$2\" | sed \"s/NS/$(cat ns)/\")\" || exit 91; fi\n"
        "shift 2\n"
        "exec \"$@\"\n";
    return run_tool({}, true, [&](const std::string& dir, Spawn& s) {
        s.path = kUnshare;
        s.args = {"--pid", "--fork", "--mount-proc", "sh", "-c", script, "sh", tracefs(), stale,
                  programs_dir() + "/serveur-trace"};
        s.args.insert(s.args.end(), args.begin(), args.end());
        s.args.insert(s.args.end(), {"--output", dir + "/out"});
    });
}

// The digits of `text` from `at` on ("" where none starts there).
std::string digits_at(const std::string& text, std::size_t at) {
    if (at == std::string::npos || at > text.size()) return "";
    const std::size_t end = text.find_first_not_of("0123456789", at);
    return text.substr(at, (end == std::string::npos ? text.size() : end) - at);
}

// The pids of the summary's processes line, in its order.
std::vector<std::string> summary_pids(const std::string& summary) {
    const std::string fervane = "\nprocesses   Fervane pid ";
    const std::size_t at = summary.find(fervane);
    if (at == std::string::npos) return {};
    const std::string first = digits_at(summary, at + fervane.size());
    const std::string between = " exited 0; Tolvisse pid ";
    const std::size_t next = at + fervane.size() + first.size();
    if (first.empty() || summary.compare(next, between.size(), between) != 0) return {};
    const std::string second = digits_at(summary, next + between.size());
    const std::size_t end = next + between.size() + second.size();
    if (second.empty() || summary.compare(end, 9, " exited 0") != 0 || summary.compare(end + 9, 1, "\n") != 0) return {};
    return {first, second};
}

// The pids the record's fork events give their children (child_pid=N).
std::vector<std::string> forked(const std::string& events) {
    std::vector<std::string> children;
    std::istringstream in(events);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t fork = line.find(" sched_process_fork: ");
        const std::size_t child = fork == std::string::npos ? fork : line.find(" child_pid=", fork);
        const std::string pid = child == std::string::npos ? "" : digits_at(line, child + 11);
        if (!pid.empty()) children.push_back(pid);
    }
    return children;
}

// Instances this test made, removed at its end whatever happened.
class Made {
public:
    explicit Made(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    ~Made() {
        for (const std::string& p : paths_) (void)rmdir(p.c_str());
    }
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    void add(const std::string& path) { paths_.push_back(path); }

private:
    std::vector<std::string> paths_;
};

// In a PID namespace of its own the tool records the run with the kernel:
// the twenty records, by the machine's pids (those of the record's forks,
// not the few that the namespaces number from 1). Its instance goes, and so
// does a stale one named in its view; an instance named by a live tool of
// the initial PID namespace (this test), whose pid the tool cannot see,
// stays, as does one of another PID namespace (named by this test too, so
// that the tools of the initial namespace that other tests run meanwhile,
// which see every process, keep it as well).
TEST(KernelContainer, RecordsWithTheMachinesPidsAndRemovesOnlyWhatItCanJudge) {
    SKIP_UNLESS_CONTAINED();
    const std::map<std::string, std::string> before = top_level_state();
    const std::string instances = tracefs() + "/instances/";
    const std::string self = std::to_string(getpid()) + "-" + trace::kernel::started(getpid());
    const std::string live = "serveur-trace-" + self;
    const std::string foreign = "serveur-trace-4026531999-" + self;
    Made made({});
    for (const std::string& n : {live, foreign}) {
        ASSERT_EQ(mkdir((instances + n).c_str(), 0750), 0) << n << ": " << std::strerror(errno);
        made.add(instances + n);
    }
    const ToolRun r = contained({"--recorder", "kernel", "--scenario", "producer-first"}, "serveur-trace-NS-77-1");
    const std::string ns = read_all(r.dir + "/ns");
    ASSERT_NE(ns, "") << r.err;
    made.add(instances + "serveur-trace-" + ns + "-77-1");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string summary = read_all(r.output + "/summary.txt");
    EXPECT_EQ(summary_heading(summary),
              "serveur-trace, producer-first: Fervane alone, Tolvisse started 50 ms later; recorded by the kernel "
              "(asked for)");
    EXPECT_NE(summary.find("\nrecords     20 sent, 20 received\n"), std::string::npos) << summary;
    const std::vector<std::string> pids = summary_pids(summary);
    ASSERT_EQ(pids.size(), 2U) << summary;
    const std::vector<std::string> children = forked(read_all(r.output + "/run.events"));
    for (const std::string& pid : pids) {
        EXPECT_EQ(std::count(children.begin(), children.end(), pid), 1) << pid << " is no pid the record forked";
        // The tool's namespace holds six processes at most, the run's three.
        EXPECT_GT(std::strtol(pid.c_str(), nullptr, 10), 6) << pid << " is a namespace's pid";
    }
    const std::vector<std::string> left = trace::kernel::instances();
    for (const std::string& n : left) {
        EXPECT_NE(n.rfind("serveur-trace-" + ns + "-", 0), 0U) << n << " is left";
    }
    EXPECT_EQ(std::count(left.begin(), left.end(), live), 1) << live << ", a live tool's, was removed";
    EXPECT_EQ(std::count(left.begin(), left.end(), foreign), 1) << foreign << ", another namespace's, was removed";
    EXPECT_EQ(top_level_state(), before);
    remove_tree(r.dir);
}

// From the initial PID namespace, whose /proc lists every process of the
// machine, a tool removes what a tool of another namespace left once no
// process is that one (its pid there, its start), and keeps one whose maker
// still runs (this test, named as if of another namespace).
TEST(KernelContainer, AToolOfTheInitialNamespaceRemovesWhatAGoneContainersToolLeft) {
    SKIP_UNLESS_KERNEL_RECORDS();
    if (trace::pid_namespace() != "4026531836") {
        GTEST_SKIP() << "only a tool of the initial PID namespace sees every process";
    }
    const Ended gone(false);
    const std::string instances = tracefs() + "/instances/";
    const std::string stale = "serveur-trace-4026531999-" + gone.name();
    const std::string live =
        "serveur-trace-4026531999-" + std::to_string(getpid()) + "-" + trace::kernel::started(getpid());
    Made made({});
    for (const std::string& n : {stale, live}) {
        ASSERT_EQ(mkdir((instances + n).c_str(), 0750), 0) << n << ": " << std::strerror(errno);
        made.add(instances + n);
    }
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "launcher"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> left = trace::kernel::instances();
    EXPECT_EQ(std::count(left.begin(), left.end(), stale), 0) << stale << " is left";
    EXPECT_EQ(std::count(left.begin(), left.end(), live), 1) << live << ", a live tool's, was removed";
    remove_tree(r.dir);
}

// The recorder learns its own pid from its instance: in the initial PID
// namespace, the one getpid() gives, in the instance's name too; elsewhere
// (this test in a container) the name says the namespace.
TEST(KernelContainer, TheRecorderLearnsItsPidFromItsInstance) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const std::string self = std::to_string(getpid()) + "-" + trace::kernel::started(getpid());
    std::string name;
    {
        trace::kernel::Recorder recorder;
        ASSERT_EQ(recorder.open(), "");
        name = recorder.name();
        EXPECT_GT(recorder.pid(), 0);
        if (trace::pid_namespace() == "4026531836") {
            EXPECT_EQ(recorder.pid(), getpid());
            EXPECT_EQ(name, "serveur-trace-" + self);
        } else {
            EXPECT_EQ(name, "serveur-trace-" + trace::pid_namespace() + "-" + self);
        }
    }
    const std::vector<std::string> left = trace::kernel::instances();
    EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << name << " is left";
}

// In a PID namespace of its own, auto takes the kernel too, and says why.
TEST(KernelContainer, AutoTakesTheKernel) {
    SKIP_UNLESS_CONTAINED();
    const ToolRun r = contained({"--scenario", "producer-first"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string summary = read_all(r.output + "/summary.txt");
    EXPECT_EQ(summary_heading(summary),
              "serveur-trace, producer-first: Fervane alone, Tolvisse started 50 ms later; recorded by the kernel "
              "(auto: the kernel's tracing file system can be used)");
    EXPECT_NE(summary.find("\nrecords     20 sent, 20 received\n"), std::string::npos) << summary;
    remove_tree(r.dir);
}

}  // namespace
