#include "pcslib.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "rapport.h"

using ipc_interne::signaler;

Pcs::Pcs() : pid(-1), statut(0), propre(0) {}

Pcs::Pcs(char* prog, char* arg1, char* arg2, char* arg3) : Pcs() {
    creer_pcs(prog, arg1, arg2, arg3);
}

void Pcs::creer_pcs(char* prog, char* arg1, char* arg2, char* arg3) {
    pid = fork();
    if (pid == -1) {
        const int err = errno;
        propre = 0;
        signaler("Classe Pcs Function Fork (Fork)", err);
        return;
    }
    if (pid > 0) {
        propre = pid;
        return;
    }
    execl(prog, prog, arg1, arg2, arg3, static_cast<char*>(nullptr));
    const int err = errno;
    signaler("Classe Pcs Function Fork (exec)", err);
    // End at once: no exit handlers, and no second copy of the output the
    // parent had buffered before the split.
    _exit(127);
}

void Pcs::detruit_pcs() {
    // Only the handle's own child may be signalled, and only while it is
    // still uncollected: until a wait reaps it its id cannot be reused. A wait
    // through another handle (one holding -1) may have reaped it; the kernel
    // tells, without reaping anything.
    siginfo_t info;
    if (propre > 0 && waitid(P_PID, static_cast<id_t>(propre), &info,
                             WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == -1) {
        const int err = errno;
        if (err != ECHILD) {
            signaler("Classe Pcs Function Kill", err);
            return;
        }
        propre = 0;  // reaped elsewhere
    }
    if (propre <= 0) {
        // No child of this handle to signal.
        signaler("Classe Pcs Function Kill", ESRCH);
        return;
    }
    if (kill(propre, SIGKILL) == -1) {
        const int err = errno;
        signaler("Classe Pcs Function Kill", err);
    }
}

int Pcs::attendre_pcs() {
    pid = waitpid(pid, &statut, WUNTRACED);
    if (pid == -1) {
        const int err = errno;
        signaler("Classe Pcs Function Join", err);
        return statut;
    }
    if (pid == propre && !WIFSTOPPED(statut)) {
        propre = 0;  // reaped: its id is free for reuse
    }
    return statut;
}
