// The entry into private namespaces, checked against what the caller's own
// credentials allow: a caller holding CAP_SETUID and CAP_SETGID (as root does)
// gets a second user, isolation::kNobody, mapped beside its own ids and can
// switch to it; any other caller gets its own ids alone, mapped to root.
// Root without CAP_SYS_ADMIN, as in a container, is checked from any caller
// that may drop that capability.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

#include "isolation.h"
#include "sandbox.h"

namespace {

std::string read_all(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot read: ") + std::strerror(errno);
    char buf[512];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// A map of /proc/PID/uid_map as "inside outside count" lines joined by "; ",
// without the columns' padding.
std::string map_of(const char* path) {
    std::istringstream lines(read_all(path));
    std::string line;
    std::string out;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string w;
        std::string joined;
        while (words >> w) joined += (joined.empty() ? "" : " ") + w;
        out += (out.empty() ? "" : "; ") + joined;
    }
    return out;
}

// Drops CAP_SYS_ADMIN from this process's sets: from then on, and in the
// children it forks, it is as root in a container.
bool drop_sys_admin() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // Called by number: the C library has no wrapper.
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const auto word = static_cast<std::size_t>(CAP_TO_INDEX(CAP_SYS_ADMIN));
    data[word].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    data[word].permitted &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    data[word].inheritable &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    return syscall(SYS_capset, &header, data) == 0;
}

// Enters the namespaces in a child process (without CAP_SYS_ADMIN when
// `without_sys_admin`) and tells what it found there: the maps, setgroups,
// and whether it could become kNobody.
std::string entered(bool without_sys_admin) {
    int link[2];
    if (pipe2(link, O_CLOEXEC) == -1) return "pipe2 refused";
    (void)std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(link[0]);
        std::string report;
        if (without_sys_admin && !drop_sys_admin()) {
            report = "cannot drop CAP_SYS_ADMIN\n";
        } else {
            const std::string why = isolation::enter(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS);
            if (!why.empty()) {
                report = "refused: " + why + "\n";
            } else {
                report = "uid_map: " + map_of("/proc/self/uid_map") + "\ngid_map: " + map_of("/proc/self/gid_map") +
                         "\nsetgroups: " + read_all("/proc/self/setgroups");
                if (sandbox::become_nobody()) {
                    report += "switched: uid " + std::to_string(getuid()) + " gid " + std::to_string(getgid()) + "\n";
                } else {
                    report += std::string("switch refused: ") + std::strerror(errno) + "\n";
                }
            }
        }
        (void)!write(link[1], report.data(), report.size());
        _exit(0);
    }
    close(link[1]);
    std::string report;
    char buf[512];
    ssize_t n = 0;
    while ((n = read(link[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
    close(link[0]);
    if (child > 0) (void)sandbox::wait_for(child);
    return child > 0 ? report : "fork refused";
}

struct Entry {
    const char* name;
    bool without_sys_admin;
};

void PrintTo(const Entry& c, std::ostream* os) { *os << c.name; }

class IsolationEnter : public ::testing::TestWithParam<Entry> {};

TEST_P(IsolationEnter, MapsASecondUserWhereTheCallerMay) {
    const Entry& c = GetParam();
    const std::string report = entered(c.without_sys_admin);
    sandbox::Outcome entry;
    entry.ran = report.rfind("refused: ", 0) != 0;
    if (!entry.ran) entry.why = report.substr(9, report.size() - 10);
    SKIP_UNLESS_RAN(entry);
    // What the caller's credentials say the entry must give.
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    const bool second = sandbox::may_map_a_second_user();
    const std::string nobody = std::to_string(isolation::kNobody);
    const bool own_user_namespace = !(geteuid() == 0 && sandbox::holds(CAP_SYS_ADMIN) && !c.without_sys_admin);
    std::string want;
    if (!own_user_namespace) {
        // No user namespace of its own: the caller's maps, unchanged.
        want = "uid_map: " + map_of("/proc/self/uid_map") + "\ngid_map: " + map_of("/proc/self/gid_map") +
               "\nsetgroups: " + read_all("/proc/self/setgroups");
    } else if (second) {
        want = "uid_map: 0 " + uid + " 1; " + nobody + " " + nobody + " 1\ngid_map: 0 " + gid + " 1; " + nobody + " " +
               nobody + " 1\nsetgroups: allow\n";
    } else {
        want = "uid_map: 0 " + uid + " 1\ngid_map: 0 " + gid + " 1\nsetgroups: deny\n";
    }
    want += second ? "switched: uid " + nobody + " gid " + nobody + "\n"
                   : std::string("switch refused: ") + (own_user_namespace ? "Invalid argument" : "Operation not permitted") +
                         "\n";
    EXPECT_EQ(report, want) << "the caller " << (second ? "holds" : "lacks") << " CAP_SETUID and CAP_SETGID";
}

INSTANTIATE_TEST_SUITE_P(Callers, IsolationEnter,
                         ::testing::Values(Entry{"AsItIs", false}, Entry{"WithoutCapSysAdmin", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
