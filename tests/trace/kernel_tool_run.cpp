// serveur-trace with the kernel recorder, run end to end for its tests (see
// kernel_tool_run.h).
#include "kernel_tool_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sandbox.h"

using namespace sandbox;

namespace kernel_tool_run {

// Asks capget about the calling thread (pid 0) and tests the effective set, not the permitted one.
// A failed call counts as not having the capability.
bool has_cap_sys_admin() {
    __user_cap_header_struct h {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits each set into two 32-bit words, so the capability number
    // gives the word by division and the bit by remainder: 21 is bit 21 of word 0.
    __user_cap_data_struct d[2] {};
    if (syscall(SYS_capget, &h, d) != 0) return false;
    return (d[CAP_SYS_ADMIN / 32].effective & (1U << (CAP_SYS_ADMIN % 32))) != 0;
}

// Where the tracing file system is mounted, from /proc/mounts ("" if not).
std::string tracefs() {
    std::ifstream mounts("/proc/mounts");
    std::string dev;
    std::string dir;
    std::string type;
    std::string rest;
    // The getline takes the mount options and the newline, so the next pass starts at a device
    // name again. The first tracefs entry wins.
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
        if (type == "tracefs") return dir;
    }
    return "";
}

// The top-level instance's settings that a recorder could change.
std::map<std::string, std::string> top_level_state() {
    std::map<std::string, std::string> s;
    const std::string dir = tracefs();
    for (const char* f : {"tracing_on", "trace_clock", "current_tracer", "set_event", "set_event_pid",
                          "options/event-fork", "buffer_size_kb", "events/sched/sched_switch/enable",
                          "events/syscalls/sys_enter_mq_timedsend/enable", "events/sched/sched_switch/filter"}) {
        s[f] = read_all(dir + "/" + f);
    }
    return s;
}

// Runs the tool to its end in a fresh directory, which the caller removes through r.dir. When that
// directory cannot be made, the test is marked failed and nothing is spawned.
ToolRun run_tool(const std::vector<std::string>& args, bool output, const Prepare& prepare) {
    ToolRun r;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kernel-tool.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return r;
    }
    r.dir = buf.data();
    r.output = r.dir + "/out";
    Spawn s;
    s.path = programs_dir() + "/serveur-trace";
    s.args = args;
    if (output) s.args.insert(s.args.end(), {"--output", r.output});
    s.cwd = r.dir;
    // LeakSanitizer cannot work in a traced process (sanitizer builds), and
    // a run may be under strace.
    s.before = [] {
        const char* asan = std::getenv("ASAN_OPTIONS");
        if (asan != nullptr) setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
    };
    // Comes after the defaults, so a hook can append arguments; one that replaces s.before must
    // call the former one to keep the setting above.
    if (prepare) prepare(r.dir, s);
    const Capture out, err;
    s.out = out.fd();
    s.err = err.fd();
    r.pid = spawn(s);
    r.code = exit_code(wait_for(r.pid));
    r.out = out.text();
    r.err = err.text();
    return r;
}

Ended::Ended(bool zombie) {
    pid_ = fork();
    if (pid_ == 0) _exit(0);
    // A zombie keeps its start time in /proc until it is reaped.
    while (pid_ > 0 && proc_state(pid_) != 'Z') usleep(1000);
    // Read before any reaping, since the /proc entry goes with the zombie.
    when_ = started(pid_);
    if (!zombie) reap();
}

// May be called again: reaped_ keeps a second call from waiting on a pid that is no longer this
// child's.
void Ended::reap() {
    if (pid_ > 0 && !reaped_) (void)wait_for(pid_);
    reaped_ = true;
}

void remove_tree(const std::string& path) {
    struct stat st {};
    // lstat, so that a symbolic link is itself unlinked and the programs it points to stay
    // untouched.
    if (lstat(path.c_str(), &st) == -1) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& n : names_in(path)) {
            std::string entry = path;
            remove_tree(entry.append("/").append(n));
        }
        (void)rmdir(path.c_str());
    } else {
        (void)unlink(path.c_str());
    }
}

bool define_dynamic(const std::string& definition) {
    // Opened without O_TRUNC, which would ask the kernel to drop the existing dynamic events.
    const int fd = open((tracefs() + "/dynamic_events").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd == -1) return false;
    const std::string line = definition + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    (void)close(fd);
    return ok;
}

}  // namespace kernel_tool_run
