// The benchmark killed mid-run, at moments where it has files or a tracing
// instance of its own: it leaves no file behind, and an instance it leaves
// is named after it, so that the next recorder to start removes it. The
// benchmark makes its own namespaces, and a recorder in the initial PID
// namespace judges the instances named by its pids, so it runs here without
// the sandbox's.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "isolation.h"
#include "record/kernel.h"
#include "sandbox.h"

using namespace sandbox;

namespace {

// The name of a process's program (its comm) and its parent, from /proc.
bool comm_and_parent(pid_t pid, std::string& comm, pid_t& parent) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    return static_cast<bool>(rest >> state >> parent);
}

// The processes descended from `root` (its children, theirs...), each with
// when it started, from /proc.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
    for (const std::string& name : names_in("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm;
        pid_t parent = 0;
        if (comm_and_parent(std::stoi(name), comm, parent)) parents.emplace_back(std::stoi(name), parent);
    }
    std::vector<std::pair<pid_t, std::string>> found;
    std::vector<pid_t> next = {root};
    while (!next.empty()) {
        const pid_t p = next.back();
        next.pop_back();
        for (const auto& [pid, parent] : parents) {
            if (parent != p) continue;
            found.emplace_back(pid, started(pid));
            next.push_back(pid);
        }
    }
    return found;
}

// Whether a process descended from `bench` runs `program`.
bool runs_below(pid_t bench, const std::string& program) {
    for (const auto& [pid, when] : descendants(bench)) {
        std::string comm;
        pid_t parent = 0;
        if (comm_and_parent(pid, comm, parent) && comm == program) return true;
    }
    return false;
}

// The instance `bench` made, as the recorder names it: "" while it has none.
std::string instance_of(pid_t bench, const std::string& start) {
    const std::string mine = "serveur-trace-" + std::to_string(bench) + "-" + start;
    const std::vector<std::string> all = trace::kernel::instances();
    return std::find(all.begin(), all.end(), mine) != all.end() ? mine : "";
}

struct Moment {
    const char* name;
    const char* filter;  // the benchmarks run
    bool kernel;         // the moment comes with a tracing instance
    // Whether the benchmark (pid, started at start) has reached the moment.
    std::function<bool(pid_t, const std::string&)> reached;
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

class BenchKilled : public testing::TestWithParam<Moment> {};

TEST_P(BenchKilled, LeavesNoFileAndNoInstanceTheNextStartKeeps) {
    const Moment& m = GetParam();
    if (m.kernel) {
        const std::string missing = trace::kernel::unavailable();
        if (!missing.empty()) {
            if (isolation::required() && geteuid() == 0 && holds(CAP_SYS_ADMIN)) {
                FAIL() << "the kernel recorder must run here: " << missing;
            }
            GTEST_SKIP() << "the kernel recorder cannot run here: " << missing;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench-killed.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << std::strerror(errno);
    const std::string dir = buf.data();

    Spawn s;
    s.path = SERVEUR_BENCH;
    s.args = {std::string("--benchmark_filter=") + m.filter};
    s.before = [dir] {
        setenv("TMPDIR", dir.c_str(), 1);
        unsetenv("SERVEUR_BENCH_SMOKE");
    };
    const Capture out, err;
    s.out = out.fd();
    s.err = err.fd();
    const pid_t pid = spawn(s);
    ASSERT_GT(pid, 0);
    // Until the moment comes, or the benchmark ends by itself (a refusal of
    // its namespaces, or a failure); it runs for many seconds past it.
    std::string start;
    bool came = false;
    int st = 0;
    while (!came) {
        if (start.empty()) start = started(pid);
        came = !start.empty() && m.reached(pid, start);
        if (!came && waitpid(pid, &st, WNOHANG) == pid) break;
        if (!came) usleep(1000);
    }
    if (!came) {
        (void)rmdir(dir.c_str());
        // A refusal of the namespaces (status 77, or 1 under CI): "bench: no
        // private namespaces: WHY; not run".
        const std::string said = err.text();
        const std::string prefix = "bench: " + isolation::refusal("");
        const std::size_t from = said.find(prefix);
        const struct {
            bool ran;
            std::string why;
        } bench{from == std::string::npos,
                from == std::string::npos ? "" : said.substr(from + prefix.size(), said.rfind("; not run") - from - prefix.size())};
        SKIP_UNLESS_RAN(bench);
        FAIL() << "the benchmark ended (" << exit_code(st) << ") before the moment came:\n" << said;
    }
    const std::string instance = m.kernel ? instance_of(pid, start) : "";
    const std::vector<std::pair<pid_t, std::string>> run = descendants(pid);
    (void)kill(pid, SIGKILL);
    EXPECT_EQ(exit_code(wait_for(pid)), 1000 + SIGKILL);
    // What it started ends with it, however far down (the programs a
    // launcher or strace started included), soon after.
    const auto outlived = [&run] {
        std::vector<pid_t> v;
        for (const auto& [p, when] : run) {
            if (!when.empty() && started(p) == when) v.push_back(p);
        }
        return v;
    };
    for (int waited = 0; !outlived().empty() && waited < kPatienceMs; waited += 10) usleep(10000);
    EXPECT_EQ(outlived(), std::vector<pid_t>{}) << "processes the benchmark started outlived it";
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
    EXPECT_EQ(names_in(SERVEUR_BENCH_SCRATCH), std::vector<std::string>{});
    if (m.kernel) {
        EXPECT_NE(instance, "") << "no instance named after the benchmark, " << pid << " started at " << start;
        // The run's processes that the benchmark forked and that had not yet
        // replaced their image hold its files until the kernel ends them
        // too, shortly after it: the next start comes once they are gone.
        const std::string files = "/instances/" + instance + "/";
        for (int waited = 0; !holders(files).empty() && waited < kPatienceMs; ++waited) usleep(1000);
        trace::kernel::Recorder next;
        EXPECT_EQ(next.open(), "");
        next.remove();
        EXPECT_EQ(instance_of(pid, start), "") << "left by the benchmark, and kept by the next start";
    }
    for (const std::string& name : names_in(dir)) {
        std::string path = dir;
        (void)unlink(path.append("/").append(name).c_str());
    }
    EXPECT_EQ(rmdir(dir.c_str()), 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, BenchKilled,
    testing::Values(
        Moment{"while_strace_records_a_launcher_run", "BM_QuarelUnderStrace", false,
               [](pid_t pid, const std::string&) { return runs_below(pid, "strace"); }},
        // Tolvisse under strace, which the benchmark feeds: left alone, it
        // would wait for ever for the rest of its records.
        Moment{"while_strace_records_a_turn", "BM_TolvisseTurnUnderStrace", false,
               [](pid_t pid, const std::string&) { return runs_below(pid, "strace") && runs_below(pid, "Tolvisse"); }},
        Moment{"while_a_launcher_run_is_recorded_by_the_kernel", "BM_QuarelUnderKernelRecorder", true,
               [](pid_t pid, const std::string& start) {
                   return !instance_of(pid, start).empty() && runs_below(pid, "Quarel");
               }},
        Moment{"while_its_instance_is_made_for_a_turn", "BM_FervaneTurnUnderKernelRecorder", true,
               [](pid_t pid, const std::string& start) { return !instance_of(pid, start).empty(); }}),
    [](const testing::TestParamInfo<Moment>& i) { return std::string(i.param.name); });

}  // namespace
