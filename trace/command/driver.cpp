// The driver of driver.h: the first process of a traced run, which waits
// for what it started and kills the run at its limit, the starting of the
// programs, and the tool's hidden driver and pair modes (session.h's drive
// and pair), and what a run execs. These run
// in the forked processes of a run: each only execs or _exits, as before.
// Uses the namespaces' helpers and the session's header.
#include "command/driver.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/programs.h"
#include "command/namespaces.h"
#include "command/session.h"
#include "isolation.h"

namespace trace {
namespace session {

namespace {

// Sleeps `ms` milliseconds, whatever signals come meanwhile.
void sleep_ms(int ms) {
    struct timespec ts {ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Every process of the namespace but its first and `keep`.
void kill_all_but(pid_t keep) {
    std::vector<pid_t> pids;
    if (!others(pids)) {
        (void)kill(-1, SIGKILL);
        return;
    }
    for (const pid_t pid : pids) {
        if (pid != keep) (void)kill(pid, SIGKILL);
    }
}

}  // namespace

// The namespace's first process in a traced run: starts `words` (strace on
// the driver, or the driver alone when the kernel records). At the time
// limit it kills every process of the run at once; under strace (`tracer`)
// every one but strace first, so that strace ends its trace, then strace
// too if it does not end. The driver, or the launcher it became, is one of
// those killed: nothing starts after the limit. Its standard error goes to
// `err_path`.
void first_of_traced(int fd, const Setup& s, std::vector<std::string> words,
                                  const std::string& err_path, bool tracer_first) {
    const std::string no_proc = isolation::own_proc();
    if (!no_proc.empty()) refuse(fd, no_proc);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (err < 0) refuse(fd, err_path + ": " + std::strerror(errno));
    std::vector<char*> argv = argv_of(words);
    const pid_t tracer = fork();
    if (tracer == -1) refuse(fd, std::string("fork: ") + std::strerror(errno));
    if (tracer == 0) {
        dup2(err, 2);
        execv(argv[0], argv.data());
        const std::string why = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno) + "\n";
        (void)!write(2, why.data(), why.size());
        _exit(127);
    }
    close(err);
    arm(s.time_limit_s);
    bool cut = false;
    int stage = 0;
    int status = 0;
    for (;;) {
        int st = 0;
        const pid_t got = wait(&st);
        if (got == tracer) {
            status = st;
            break;
        }
        if (got == -1 && errno == EINTR && alarm_rang != 0) {
            cut = true;
            if (stage++ == 0 && tracer_first) {
                kill_all_but(tracer);
                arm(kGraceS - 2);
            } else {
                (void)kill(-1, SIGKILL);
            }
        } else if (got == -1 && errno != EINTR) {
            break;
        }
    }
    // What was killed is reaped (orphans come to this first process), so
    // that each one's end is in the record before it is saved.
    while (cut && (wait(nullptr) != -1 || errno == EINTR)) {
    }
    tell(fd, std::string("ended ") + (cut ? "cut" : "whole") + " " + std::to_string(status));
    _exit(0);
}

// The programs a scenario starts itself, in their order: the launcher
// starts the other two.
std::vector<std::string> start_order(Scenario s) {
    switch (s) {
        case Scenario::producer_first: return {"Fervane", "Tolvisse"};
        case Scenario::consumer_first: return {"Tolvisse", "Fervane"};
        case Scenario::launcher: break;
    }
    return {"Quarel"};
}

// Starts a program of the scenario with its output on `out`; -1 if refused.
// With `execed`, waits until the program runs (its exec closes a pipe, or
// it ended) and sets when: the start a record shows, the exec.
pid_t start(const std::string& dir, const std::string& program, int out, std::int64_t* execed) {
    const std::string path = dir + "/" + program;
    int ran[2] = {-1, -1};
    if (execed != nullptr && pipe2(ran, O_CLOEXEC) == -1) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // Not the sampler's idle priority.
        const struct sched_param normal {};
        (void)sched_setscheduler(0, SCHED_OTHER, &normal);
        execl(path.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (execed != nullptr) {
        close(ran[1]);
        char c = 0;
        while (pid > 0 && read(ran[0], &c, 1) == -1 && errno == EINTR) {
        }
        *execed = now_ns();
        close(ran[0]);
    }
    return pid;
}

}  // namespace session

std::vector<std::string> run_argv(const Setup& s, const std::string& self) {
    if (!s.command.empty()) {
        std::vector<std::string> v = {s.command_file};
        v.insert(v.end(), s.command.begin(), s.command.end());
        return v;
    }
    if (s.scenario == Scenario::launcher) return {s.programs + "/Quarel", "Quarel"};
    return {self, "serveur-trace", "--pair", scenario_name(s.scenario), s.programs, std::to_string(s.delay_ms)};
}

std::vector<std::string> driver_command(const Setup& s, const std::string& self, const std::string& dir) {
    std::vector<std::string> v = {self, "--driver", dir + "/run.out", s.command.empty() ? s.programs : s.directory,
                                  cpus_text(s.cpus)};
    const std::vector<std::string> run = run_argv(s, self);
    v.insert(v.end(), run.begin(), run.end());
    return v;
}

namespace {

// Only inside the tool's own namespaces, whose first process is the tool
// itself. (The same file, whatever path each link shows: the first
// process's may name it through the mounts of the namespace it came from.)
bool nested() {
    struct stat self_exe {};
    struct stat first_exe {};
    return stat("/proc/self/exe", &self_exe) == 0 && stat("/proc/1/exe", &first_exe) == 0 &&
           self_exe.st_dev == first_exe.st_dev && self_exe.st_ino == first_exe.st_ino;
}

int not_here(const char* mode) {
    (void)std::fprintf(stderr, "serveur-trace: %s is the tool's own, inside its namespaces\n", mode);
    return 2;
}

}  // namespace

int drive(int argc, char** argv) {
    std::vector<int> cpus;
    if (argc < 7 || !nested() || (*argv[4] != '\0' && !cpus_named(argv[4], cpus))) return not_here("--driver");
    // Nothing on the standard input, and the output into OUT (the
    // descriptors opened go at the exec).
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) == -1) return 3;
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (out < 0) return 3;
    dup2(out, 1);
    dup2(out, 2);
    const char* dir = argv[3];
    if (chdir(dir) == -1) {
        std::perror(dir);
        return 3;
    }
    // What runs inherits the CPUs it may run on: strace is left free.
    const std::string unpinned = pin(cpus);
    if (!unpinned.empty()) {
        (void)std::fprintf(stderr, "serveur-trace: %s\n", unpinned.c_str());
        return 3;
    }
    execv(argv[5], argv + 6);
    std::perror(argv[5]);
    return 127;
}

int pair(int argc, char** argv) {
    Scenario sc = Scenario::launcher;
    if (argc != 5 || !nested() || !scenario_named(argv[2], sc) || sc == Scenario::launcher) return not_here("--pair");
    const std::string dir = argv[3];
    const int delay = static_cast<int>(std::strtol(argv[4], nullptr, 10));
    std::vector<pid_t> started;
    for (const std::string& program : session::start_order(sc)) {
        if (!started.empty()) session::sleep_ms(delay);
        started.push_back(session::start(dir, program, -1));
    }
    for (const pid_t pid : started) {
        int st = 0;
        if (pid > 0) (void)waitpid(pid, &st, 0);
    }
    return 0;
}

}  // namespace trace
