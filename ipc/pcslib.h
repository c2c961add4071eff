// Child process handle: starts a program in a child process, waits for it,
// kills it.
#ifndef IPC_PCSLIB_H
#define IPC_PCSLIB_H

#include <sys/types.h>

class Pcs {
public:
    pid_t pid;    // child's id after a start (-1: refused split), or the
                  // result of the last wait (-1: failed wait)
    int statut;   // raw status written by the last successful wait
    pid_t propre; // this handle's own child while it is still uncollected
                  // (running, stopped or ended but not yet waited for); 0 when none

    // A handle with no child (pid -1, statut 0, as after a refused split);
    // started later with creer_pcs.
    Pcs();

    // Same as Pcs() followed by creer_pcs(prog, arg1, arg2, arg3).
    Pcs(char* prog, char* arg1, char* arg2, char* arg3);

    // Splits the process; the child runs prog (a path: a bare name is looked
    // for in the working directory) with argv prog, arg1, arg2, arg3 up to the
    // first null. The parent returns at once. A child that cannot run prog
    // reports it and ends with status 127.
    void creer_pcs(char* prog, char* arg1, char* arg2, char* arg3);

    // Sends SIGKILL to the handle's own uncollected child, without waiting for
    // it. A handle with no such child signals nothing and reports
    // "No such process".
    void detruit_pcs();

    // Waits until the child (any child when pid is -1) ends, is killed or is
    // stopped; returns the raw wait status (statut).
    int attendre_pcs();
};

#endif
