// Whole launcher runs, each in a fresh IPC namespace: the real programs, and
// stand-ins that only pause as they do.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <map>
#include <ratio>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

std::map<std::string, Samples> runs;
std::map<std::string, std::string> not_measured;

pid_t start_quietly(const std::vector<std::string>& command, const char* dir, bool own_ipc, const Watch& watch,
                    bool own_pids) {
    std::vector<std::string> words = command;
    std::vector<char*> argv(words.size() + 1, nullptr);
    for (std::size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();
    // A watched child says on one pipe that it is ready to run the command,
    // then waits for the watcher on another: it runs the command once that
    // one is closed.
    int ready[2] = {-1, -1};
    int gate[2] = {-1, -1};
    if (watch && (pipe2(ready, O_CLOEXEC) == -1 || pipe2(gate, O_CLOEXEC) == -1)) return -1;
    const pid_t bench = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The benchmark may have ended before the signal was asked for.
        if (getppid() != bench) _exit(126);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if ((own_ipc && unshare(CLONE_NEWIPC) != 0) || chdir(dir) != 0 || null < 0) _exit(126);
        dup2(null, 1);
        dup2(null, 2);
        if (gate[0] >= 0) {
            char c = 0;
            close(gate[1]);
            if (write(ready[1], &c, 1) != 1 || read(gate[0], &c, 1) != 0) _exit(126);
        }
        if (own_pids) {
            // The command as the namespace's first process: when it ends,
            // the kernel ends every other process of the namespace, and it
            // ends with this one.
            if (unshare(CLONE_NEWPID) != 0) _exit(126);
            const pid_t first = fork();
            if (first == -1) _exit(126);
            if (first == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                execv(argv[0], argv.data());
                _exit(127);
            }
            int st = 0;
            while (waitpid(first, &st, 0) == -1) {
                if (errno != EINTR) _exit(126);
            }
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (gate[0] >= 0) {
        close(ready[1]);
        close(gate[0]);
        char c = 0;
        const bool watched = pid > 0 && read(ready[0], &c, 1) == 1 && watch(pid);
        close(ready[0]);
        if (!watched && pid > 0) (void)kill(pid, SIGKILL);
        close(gate[1]);
        if (!watched && pid > 0) {
            int st = 0;
            (void)waitpid(pid, &st, 0);
            return -1;
        }
    }
    return pid;
}

bool run_quietly(const std::vector<std::string>& command, const char* dir, Samples& s, const Watch& watch,
                 bool own_pids) {
    auto t0 = std::chrono::steady_clock::now();
    // A watched run is timed from when the watcher lets it run.
    const Watch timed = [&](pid_t p) {
        const bool ok = watch(p);
        t0 = std::chrono::steady_clock::now();
        return ok;
    };
    const pid_t pid = start_quietly(command, dir, true, watch ? timed : nullptr, own_pids);
    int st = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) return false;
    const auto t1 = std::chrono::steady_clock::now();
    s.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    s.rss_kib.push_back(ru.ru_maxrss);  // largest of the command and its children
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

namespace {

void launcher_runs(benchmark::State& state, const std::string& label, const char* dir) {
    Samples& s = runs[label];
    for (auto _ : state) {
        (void)_;
        if (!run_quietly({SERVEUR_QUAREL}, dir, s)) return state.SkipWithError("launcher run failed");
    }
}

void BM_QuarelExchange(benchmark::State& state) {
    launcher_runs(state, "Quarel, Fervane and Tolvisse", SERVEUR_PROGRAMS_DIR);
}
void BM_QuarelPausesOnly(benchmark::State& state) {
    launcher_runs(state, "Quarel, two pause-only children", SERVEUR_STANDINS_DIR);
}
BENCHMARK(BM_QuarelExchange)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarelPausesOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench
