// Runs a command in private IPC, PID and mount namespaces (with a /proc of its
// own), so that it reaches only a private "/serveur" and leaves no process
// behind: when the command ends, whatever it started is killed.
//   isolated COMMAND [ARGUMENT...]
// Ends with the command's exit status (128 + the signal that killed it); 127
// when it cannot be run. When the namespaces are refused it says why on the
// standard error stream and ends with 77 (a skip), or 1 under continuous
// integration.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "isolation.h"

namespace {

int status_code(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1;
}

// Waits for pid, retrying when interrupted; reaps any other process on the
// way (the namespace's orphans come to its first process).
int wait_for(pid_t pid) {
    for (;;) {
        int st = 0;
        const pid_t got = wait(&st);
        if (got == pid) return st;
        if (got == -1 && errno != EINTR) return -1;
    }
}

[[noreturn]] void refused(const std::string& why) {
    (void)std::fprintf(stderr, "isolated: %s\n", isolation::refusal(why).c_str());
    _exit(isolation::required() ? 1 : isolation::kSkipped);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: isolated COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const std::string why = isolation::enter(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS);
    if (!why.empty()) refused(why);
    const pid_t init = fork();
    if (init == -1) refused(std::string("fork: ") + std::strerror(errno));
    if (init == 0) {
        // The namespace's first process: gone with the runner.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const std::string no_proc = isolation::own_proc();
        if (!no_proc.empty()) refused(no_proc);
        const pid_t cmd = fork();
        if (cmd == -1) _exit(127);
        if (cmd == 0) {
            execvp(argv[1], argv + 1);
            const int err = errno;
            (void)std::fprintf(stderr, "isolated: %s: %s\n", argv[1], std::strerror(err));
            _exit(127);
        }
        const int st = wait_for(cmd);
        _exit(st == -1 ? 127 : status_code(st));
    }
    const int st = wait_for(init);
    return st == -1 ? 127 : status_code(st);
}
