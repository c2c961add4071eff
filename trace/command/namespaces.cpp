// The namespaces of namespaces.h: the pipes between the tool and the run,
// the child that enters the namespaces (after fork it only enters them,
// forks the first process and waits for it, or _exits), and the tool's side
// that hears the first process's line or kills the run at its limit. Uses
// isolation.h to enter the namespaces and the base to list /proc.
#include "command/namespaces.h"

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "command/session.h"
#include "isolation.h"

namespace trace {
namespace session {

volatile std::sig_atomic_t alarm_rang = 0;

std::int64_t now_ns() {
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void tell(int fd, const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(fd, l.data(), l.size());
}

void refuse(int fd, const std::string& why) {
    tell(fd, "refused " + why);
    _exit(3);
}

namespace {

void on_alarm(int) { alarm_rang = 1; }

// The pipes of a run: `link` from the namespaces to the tool, `go` from
// the tool to the child once it may enter them. False, with why in `o`.
bool pipes(int (&link)[2], int (&go)[2], Outcome& o) {
    if (pipe2(link, O_CLOEXEC) == -1) {
        o.why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(go, O_CLOEXEC) == -1) {
        o.why = std::string("pipe: ") + std::strerror(errno);
        close(link[0]);
        close(link[1]);
        return false;
    }
    return true;
}

// The child that enters the namespaces once the tool says go ('g'), and
// starts `first` as their first process, which tells on `link[1]`.
[[noreturn]] void enter(pid_t outer, const int (&link)[2], const int (&go)[2], const std::function<void(int)>& first) {
    close(link[0]);
    close(go[1]);
    char word = 0;
    while (read(go[0], &word, 1) == -1 && errno == EINTR) {
    }
    if (word != 'g') _exit(1);
    close(go[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != outer) _exit(1);
    const std::string why = isolation::enter(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS);
    if (!why.empty()) refuse(link[1], why);
    const pid_t init = fork();
    if (init == -1) refuse(link[1], std::string("fork: ") + std::strerror(errno));
    if (init == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        first(link[1]);
    }
    close(link[1]);
    int st = 0;
    while (waitpid(init, &st, 0) == -1 && errno == EINTR) {
    }
    _exit(0);
}

void reap(pid_t entry) {
    int st = 0;
    while (waitpid(entry, &st, 0) == -1 && errno == EINTR) {
    }
}

// The line the first process tells, into `told`, until the limit and its
// grace have passed or the tool is interrupted: then the namespace is
// killed, and true returned.
bool hear(int from, const Setup& s, pid_t entry, std::string& told) {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(s.time_limit_s + kGraceS) * 1000000000;
    char buf[512];
    for (;;) {
        if (interrupted != 0 || now_ns() > deadline) {
            (void)kill(entry, SIGKILL);
            return true;
        }
        struct pollfd p {from, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r == -1 && errno != EINTR) return false;
        if (r <= 0) continue;
        const ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) return false;
        told.append(buf, static_cast<std::size_t>(n));
        if (told.find('\n') != std::string::npos) return false;
    }
}

// What the line told (or the kill at the limit) says of the run.
Outcome outcome(const std::string& told, bool killed) {
    Outcome o;
    if (told.rfind("refused ", 0) == 0) {
        o.why = told.substr(8, told.find('\n') - 8);
        return o;
    }
    o.ran = killed || !told.empty();
    o.cut_short = killed || told.find(" cut ") != std::string::npos;
    if (!o.ran) o.why = "the run's first process ended without a word";
    return o;
}

}  // namespace

void arm(int seconds) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the wait is interrupted
    sigaction(SIGALRM, &sa, nullptr);
    alarm_rang = 0;
    alarm(static_cast<unsigned>(seconds));
}

bool others(std::vector<pid_t>& pids) {
    std::vector<std::string> names;
    if (!files::names("/proc", names)) return false;
    for (const std::string& name : names) {
        char* end = nullptr;
        const long pid = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || *end != '\0' || pid <= 1) continue;
        pids.push_back(static_cast<pid_t>(pid));
    }
    return true;
}

Outcome in_namespaces(const Setup& s, std::string& told, const std::function<void(int)>& first,
                      const std::function<std::string(pid_t)>& ready) {
    Outcome o;
    int link[2];
    int go[2];
    if (!pipes(link, go, o)) return o;
    const pid_t outer = getpid();
    const pid_t entry = fork();
    if (entry == -1) {
        o.why = std::string("fork: ") + std::strerror(errno);
        for (const int fd : {link[0], link[1], go[0], go[1]}) close(fd);
        return o;
    }
    if (entry == 0) enter(outer, link, go, first);
    close(link[1]);
    close(go[0]);
    const std::string not_ready = ready(entry);
    if (!not_ready.empty()) {
        (void)kill(entry, SIGKILL);
        close(go[1]);
        close(link[0]);
        reap(entry);
        o.why = not_ready;
        return o;
    }
    (void)!write(go[1], "g", 1);
    close(go[1]);
    const bool killed = hear(link[0], s, entry, told);
    close(link[0]);
    // The first process tells one line, then ends: what is left of the
    // namespace is killed already, but a sampler at the idle priority ends
    // only once it gets a processor, and it is not waited for.
    (void)kill(entry, SIGKILL);
    reap(entry);
    return outcome(told, killed);
}

}  // namespace session
}  // namespace trace
