// Entry into private namespaces, shared by the test harness, the benchmark and
// the runner program: wherever a queue is opened, it is a private one.
#ifndef TESTS_SUPPORT_ISOLATION_H
#define TESTS_SUPPORT_ISOLATION_H

#include <sys/types.h>

#include <string>

namespace isolation {

// Exit status of a program or test that could not get its namespaces and did
// not run (CTest's SKIP_RETURN_CODE).
constexpr int kSkipped = 77;

// The unprivileged user and group (nobody) that a test switches to when it
// needs a second user.
constexpr uid_t kNobody = 65534;

// Moves the calling process into new namespaces of the kinds in `flags`
// (CLONE_NEWIPC, CLONE_NEWPID, CLONE_NEWNS; never CLONE_NEWUSER). As root it
// tries them directly first; when that is refused with EPERM (root without
// CAP_SYS_ADMIN, as in a container), and always when not root, it adds a new
// user namespace in which the caller's own user and group are mapped to
// root. Where the caller holds CAP_SETUID and CAP_SETGID (as root does), that
// namespace also maps kNobody (user and group) to itself, so a second user
// can be switched to inside, and setgroups stays allowed: the maps are then
// written by a short-lived child of the caller, which stays outside (a
// process inside cannot map more than its own ids) and which the call has
// collected before it returns. Elsewhere only the caller's own ids are mapped,
// with setgroups denied. Returns "" on success, else what was refused and why.
std::string enter(int flags);

// In the first process of a new PID namespace, inside a new mount
// namespace: keeps every mount from here on private, and mounts a /proc of
// its own, which shows the namespace's processes. Returns "" on success,
// else what was refused and why.
std::string own_proc();

// Whether a refusal must fail rather than skip: under continuous integration
// (CI set to "true", "1" or "yes"), where skipping everything would read as a
// pass.
bool required();

// What a test or program says when it cannot run: "no private namespaces: " and
// the reason.
std::string refusal(const std::string& why);

}  // namespace isolation

#endif
