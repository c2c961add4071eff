// Failure reporting shared by the IPC classes.
#ifndef IPC_RAPPORT_H
#define IPC_RAPPORT_H

#include <cerrno>
#include <cstdio>

namespace ipc_interne {

// Writes "prefixe: <text of err>" on the standard error stream. The caller
// saves errno right after the failed call and passes it here, so the line
// always names the failed call's own error.
inline void signaler(const char* prefixe, int err) {
    errno = err;
    std::perror(prefixe);
}

}  // namespace ipc_interne

#endif
