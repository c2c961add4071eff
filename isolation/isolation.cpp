#include "isolation.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// Whether the caller may map ids other than its own into a user namespace it
// creates: CAP_SETUID (7) and CAP_SETGID (6) in its effective set.
bool may_map_other_ids() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string status;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) status.append(buf, static_cast<size_t>(n));
    close(fd);
    const size_t at = status.find("\nCapEff:");
    if (at == std::string::npos) return false;
    const unsigned long long caps = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    const unsigned long long needed = (1ULL << 7) | (1ULL << 6);
    return (caps & needed) == needed;
}

// How far the writer of the two-id maps got (its exit status).
enum Mapped : std::uint8_t { kBoth = 0, kNone = 1, kGroupsOnly = 2 };

// Moves the caller into a new user namespace (with the namespaces in flags)
// whose maps a child that stays outside writes: the caller's user and group
// as root, and kNobody as itself. A process inside the new namespace cannot
// write such maps, as that needs CAP_SETUID and CAP_SETGID in the parent
// namespace. Leaves in `mapped` what the child managed; returns "" once the
// caller is in the new namespaces, else what was refused and why.
std::string unshare_mapped_by_a_child(int flags, uid_t uid, gid_t gid, Mapped& mapped) {
    mapped = kNone;
    // Everything the child needs is made before the split: it then only reads,
    // writes and ends.
    const std::string proc = "/proc/" + std::to_string(getpid());
    const std::string uid_map = proc + "/uid_map";
    const std::string gid_map = proc + "/gid_map";
    const std::string nobody = std::to_string(kNobody);
    const std::string uids = "0 " + std::to_string(uid) + " 1\n" + nobody + " " + nobody + " 1\n";
    const std::string gids = "0 " + std::to_string(gid) + " 1\n" + nobody + " " + nobody + " 1\n";
    int go[2];
    if (pipe2(go, O_CLOEXEC) == -1) return failed("pipe2");
    const pid_t writer = fork();
    if (writer == -1) {
        const std::string why = failed("fork");
        close(go[0]);
        close(go[1]);
        return why;
    }
    if (writer == 0) {
        close(go[1]);
        char c = 0;
        // Until the caller is in its new namespace; nothing if it gave up.
        if (read(go[0], &c, 1) != 1) _exit(kNone);
        if (!write_file(gid_map.c_str(), gids)) _exit(kNone);
        _exit(write_file(uid_map.c_str(), uids) ? kBoth : kGroupsOnly);
    }
    close(go[0]);
    const int rc = unshare(flags | CLONE_NEWUSER);
    const int err = errno;
    // Should this write fail, the writer reads end of file and writes nothing.
    if (rc == 0) (void)!write(go[1], "m", 1);
    close(go[1]);
    int st = 0;
    pid_t got = -1;
    do {
        got = waitpid(writer, &st, 0);
    } while (got == -1 && errno == EINTR);
    // Without the writer's status, what it wrote is unknown.
    if (got == -1) return failed("waitpid");
    if (rc == -1) {
        errno = err;
        return failed("unshare with a user namespace");
    }
    if (WIFEXITED(st) && (WEXITSTATUS(st) == kBoth || WEXITSTATUS(st) == kGroupsOnly)) {
        mapped = static_cast<Mapped>(WEXITSTATUS(st));
    }
    return "";
}

// In a user namespace the caller has just created, maps its own user and
// group to root, in whichever of the maps is still unwritten.
std::string map_own_ids(uid_t uid, gid_t gid, Mapped mapped) {
    if (mapped == kNone) {
        // Without CAP_SETGID in the parent namespace, the group map needs
        // setgroups denied first.
        if (!write_file("/proc/self/setgroups", "deny")) return failed("setgroups");
        if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return failed("gid_map");
        }
    }
    if (mapped != kBoth && !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) {
        return failed("uid_map");
    }
    return "";
}

}  // namespace

std::string enter(int flags) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(flags) == 0) return "";
        if (errno != EPERM) return failed("unshare");
    }
    Mapped mapped = kNone;
    if (may_map_other_ids()) {
        const std::string why = unshare_mapped_by_a_child(flags, uid, gid, mapped);
        if (!why.empty()) return why;
    } else if (unshare(flags | CLONE_NEWUSER) == -1) {
        return failed("unshare with a user namespace");
    }
    return map_own_ids(uid, gid, mapped);
}

std::string own_proc() {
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
