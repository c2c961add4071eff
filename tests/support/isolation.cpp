/*
 * Moves the calling process into new namespaces and mounts a matching /proc. The order is enter(),
 * a fork, then own_proc() in the child, because only the child is in the new PID namespace. Both
 * return "" on success, or the failed step with its errno text.
 */
#include "isolation.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace isolation {

namespace {

bool write_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string enter(int flags) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(flags) == 0) return "";
        // Root may lack the capability to unshare, as in a container; only then is a user
        // namespace tried for it.
        if (errno != EPERM) return failed("unshare");
    }
    if (unshare(flags | CLONE_NEWUSER) == -1) return failed("unshare with a user namespace");
    // Without CAP_SETGID in the parent namespace, the group map needs
    // setgroups denied first.
    if (!write_file("/proc/self/setgroups", "deny")) return failed("setgroups");
    // Needs the ids read before unshare: user 1000 gives "0 1000 1", root inside.
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) {
        return failed("uid_map");
    }
    if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return failed("gid_map");
    }
    return "";
}

std::string own_proc() {
    // Made private first, so that the new /proc does not spread to the namespace this one was
    // copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) return failed("mount /");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1) {
        return failed("mount /proc");
    }
    return "";
}

bool required() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string v = ci;
    return v == "true" || v == "1" || v == "yes";
}

std::string refusal(const std::string& why) { return "no private namespaces: " + why; }

}  // namespace isolation
