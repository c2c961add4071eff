// The kernel recorder's view of the tracing file system around its
// instance: whether the recorder can run here (unavailable), when a process
// started (which, with its pid, names an instance's maker for good), the
// name of this tool's own, the instances of this tool that are there, the
// removal of those whose maker it can tell is gone, and the event probe that reads a creating open's attributes. Uses
// libtracefs through tracefs_glue.h, the base's file operations and the
// events of a record (kernel_events.h).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/programs.h"
#include "record/kernel.h"

#ifdef SERVEUR_KERNEL_RECORDER
#include "record/kernel_events.h"
#include "record/kernel_tracefs.h"
#include "record/tracefs_glue.h"
#endif

namespace trace {
namespace kernel {

namespace {

// A process's stat file (/proc/PID/stat): the state (3rd field) and when the
// process started (22nd). The program's name, in parentheses, may hold
// blanks: counted after it.
std::string started_by(const std::string& path) {
    std::string text;
    if (!files::read(path, text) || text.empty()) return "";
    const std::string stat = text.substr(0, text.find('\n'));
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(stat.substr(close + 1));
    std::string word;
    for (int field = 3; field <= 22 && rest >> word; ++field) {
        // A zombie (or one being reaped) no longer runs: it owns nothing.
        if (field == 3 && (word == "Z" || word == "X")) return "";
        if (field == 22) return word;
    }
    return "";
}

}  // namespace

std::string started(pid_t pid) { return started_by("/proc/" + std::to_string(pid) + "/stat"); }

#ifndef SERVEUR_KERNEL_RECORDER

bool built() { return false; }
std::string libraries() { return "none"; }
std::string unavailable() { return "this serveur-trace was built without libtracefs and libtraceevent"; }
std::vector<std::string> instances() { return {}; }

#else

namespace recording {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The initial PID namespace's inode (PROC_PID_INIT_INO).
bool in_initial_pid_namespace() { return pid_namespace() == "4026531836"; }

// /proc/self is this process whatever the /proc, as one of its PID
// namespace's or of an outer one's (one of an inner namespace has no self).
std::string own_start() { return started_by("/proc/self/stat"); }

// In the initial PID namespace the pid is the machine's, as every tool
// there names its instance; elsewhere the machine's pid is not known
// before there is an instance to learn it from, and the name says whose
// pids it takes.
std::string own_instance() {
    const std::string self = std::to_string(getpid()) + "-" + own_start();
    return kPrefix + (in_initial_pid_namespace() ? self : pid_namespace() + "-" + self);
}

namespace {

// The numbers a name of this tool's holds after `prefix`, joined by
// `joint`: "PID-START", or "NS-PID-START" from outside the initial PID
// namespace; none for any other name.
std::vector<std::string> numbers_of(const std::string& name, const std::string& prefix, char joint) {
    std::vector<std::string> numbers;
    if (name.compare(0, prefix.size(), prefix) != 0) return numbers;
    std::istringstream rest(name.substr(prefix.size()));
    std::string n;
    while (std::getline(rest, n, joint)) {
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return {};
        numbers.push_back(n);
    }
    const bool joined_right = !name.empty() && name.back() != joint;
    if (!joined_right || numbers.size() < 2 || numbers.size() > 3) return {};
    return numbers;
}

// Whose instances this process can judge: those whose pids are of its own
// PID namespace, as the /proc it sees lists them. In a PID namespace of its
// own (a container) it cannot see the processes of the host or of other
// containers, whose tools' instances name pids it cannot look up: a pid
// missing here proves nothing there, and such an instance is never judged
// stale. Nor is any where /proc is another namespace's: there /proc/self
// names this process by another pid than its own, or by none. Only from
// the initial namespace, whose /proc lists every process of the machine, is
// an instance of another namespace's tool judged too (runs_anywhere).
struct View {
    bool judges = false;
    bool initial = false;
    std::string ns;  // this PID namespace's number
};

View own_view() {
    View v;
    v.ns = pid_namespace();
    v.initial = in_initial_pid_namespace();
    char link[32];
    const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
    v.judges = n > 0 && std::string(link, static_cast<std::size_t>(n)) == std::to_string(getpid());
    return v;
}

// Whether any process of the machine started at `start` (in clock ticks
// since boot) is `pid` in its own PID namespace, the last of its NSpid: as
// the maker of an instance named in another namespace is, while it runs.
// Read from the initial namespace's /proc, which lists them all; true where
// a process that started then cannot be told. (A maker in a time namespace
// of its own reads its start shifted; while it runs it holds its instance
// open from just after making it, and the kernel refuses the removal.)
bool runs_anywhere(const std::string& pid, const std::string& start) {
    std::vector<std::string> names;
    if (!files::names("/proc", names)) return true;
    for (const std::string& name : names) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (started_by("/proc/" + name + "/stat") != start) continue;
        const std::string status = files::read("/proc/" + name + "/status");
        const std::size_t at = status.find("\nNSpid:");
        if (at == std::string::npos) return true;
        std::istringstream pids(status.substr(at + 7, status.find('\n', at + 1) - at - 7));
        std::string last;
        for (std::string n; pids >> n;) last = n;
        if (last == pid) return true;
    }
    return false;
}

// Whether the maker `numbers` name is known to run no more: named in this
// process's view (by the initial namespace's pids there, by this
// namespace's number elsewhere), and no process of that pid started then;
// or, seen from the initial namespace, named in another, and no process of
// the machine is that one.
bool maker_gone(const View& v, const std::vector<std::string>& numbers) {
    if (!v.judges || numbers.empty()) return false;
    const std::string& pid = numbers[numbers.size() - 2];
    if (numbers.size() == 3 && numbers[0] != v.ns) return v.initial && !runs_anywhere(pid, numbers.back());
    if (numbers.size() == 2 && !v.initial) return false;
    return started(static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10))) != numbers.back();
}

// The tracing file system's directory of instances, "" when unknown.
std::string instances_dir() {
    const char* dir = serveur_tracefs_dir();
    return dir == nullptr ? "" : std::string(dir) + "/instances/";
}

// The attributes a creating open asks for (struct mq_attr: mq_flags,
// mq_maxmsg, mq_msgsize, mq_curmsgs, all long): sys_enter_mq_open gives
// only their address, and an event probe on it reads them from the
// caller's memory. Event probes are a kernel option (CONFIG_EPROBE_EVENTS,
// Linux 5.15 on); where there is none, the record goes without them. (A
// uprobe on the C library's mq_open could read them too, but its
// breakpoint goes into every process of the machine that maps the
// library, and traps one run under valgrind.) A dynamic event is the
// machine's: it is named after the instance
// ("serveur_trace_PID_START/mq_attr") and enabled in it only.
constexpr const char* kAttrProbe = "syscalls.sys_enter_mq_open maxmsg=+u8($u_attr):s64 msgsize=+u16($u_attr):s64";

std::string probe_group(const std::string& instance) {
    std::string g = instance;
    std::replace(g.begin(), g.end(), '-', '_');
    return g;
}

// Appends one definition to dynamic_events (never truncating it, which
// would remove every dynamic event of the machine). Returns false and sets
// errno when refused.
bool define_dynamic(const std::string& definition) {
    const char* dir = serveur_tracefs_dir();
    if (dir == nullptr) return false;
    return files::append(std::string(dir) + "/dynamic_events", definition + "\n");
}

// Removes the instances of processes that no longer run, from the
// instances' directory `dir`. Removed by name (rmdir): never made anew only
// to be removed. One still held open by a running tool stays (EBUSY).
void remove_stale_instances(const View& v, const std::string& dir) {
    for (const std::string& name : instances()) {
        if (maker_gone(v, numbers_of(name, kPrefix, '-'))) (void)rmdir((dir + name).c_str());
    }
}

// The group of a line of dynamic_events ("e:GROUP/EVENT ...", whatever the
// type of event) when it is a probe of this tool's whose maker no longer
// runs; "" for any other line.
std::string stale_group(const View& v, const std::string& line) {
    const std::size_t slash = line.find('/');
    if (line.size() < 2 || line[1] != ':' || slash == std::string::npos) return "";
    const std::string group = line.substr(2, slash - 2);
    return maker_gone(v, numbers_of(group, probe_group(kPrefix), '_')) ? group : "";
}

// Removes the probes whose instance went without them.
void remove_stale_probes(const View& v) {
    const char* tracing = serveur_tracefs_dir();
    std::istringstream defined(tracing != nullptr ? files::read(std::string(tracing) + "/dynamic_events") : "");
    std::string line;
    while (std::getline(defined, line)) {
        const std::string group = stale_group(v, line);
        if (!group.empty()) (void)define_dynamic("-:" + group + "/" + recorded::kAttrEvent);
    }
}

// Where the tracing file system is not mounted, this process moves to a
// mount namespace of its own first, so that the mount libtracefs makes is
// seen by this process and its children only, and goes with them: the
// machine's mount table never changes. Returns "" or what failed.
std::string own_mounts_unless_mounted() {
    std::istringstream mounts(files::read("/proc/self/mounts"));
    std::string dev;
    std::string dir;
    std::string type;
    std::string rest;
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
        if (type == "tracefs") return "";
    }
    if (unshare(CLONE_NEWNS) == -1) return errno_text("no tracing file system mounted, and no mount namespace of its own");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        return errno_text("no tracing file system mounted, and its own mounts cannot be made private");
    }
    return "";
}

// Whether `name` is one this tool gives its instances:
// "serveur-trace-PID-START" or "serveur-trace-NS-PID-START", in digits.
bool named_by_this_tool(const std::string& name) { return !numbers_of(name, kPrefix, '-').empty(); }

}  // namespace

// An instance is named after the process that made it and when that
// started (own_instance); only those named in this process's view are
// judged (View).
void remove_stale() {
    const std::string dir = instances_dir();
    const View v = own_view();
    if (dir.empty() || !v.judges) return;
    remove_stale_instances(v, dir);
    remove_stale_probes(v);
}

void remove_attr_probe(const std::string& name) {
    const char* dir = serveur_tracefs_dir();
    if (dir == nullptr) return;
    struct stat st {};
    const std::string group = probe_group(name);
    if (stat((std::string(dir) + "/events/" + group).c_str(), &st) == -1) return;
    (void)define_dynamic("-:" + group + "/" + recorded::kAttrEvent);
}

// Where the kernel has no event probes, or the dynamic events may not be
// written (a user with the right to make instances only), the record goes
// without the attributes, and the summary says how it knows the capacity,
// or that it does not.
void add_attr_probe(tracefs_instance* i, const std::string& name) {
    const std::string group = probe_group(name);
    if (!define_dynamic("e:" + group + "/" + recorded::kAttrEvent + " " + kAttrProbe)) return;
    const std::string enable = "events/" + group + "/" + recorded::kAttrEvent + "/enable";
    if (serveur_tracefs_write(i, enable.c_str(), "1") == -1) remove_attr_probe(name);
}

std::string attr_probe_format(const std::string& name) {
    return "events/" + probe_group(name) + "/" + recorded::kAttrEvent + "/format";
}

}  // namespace recording

bool built() { return true; }
std::string libraries() {
    return std::string("libtracefs ") + SERVEUR_LIBTRACEFS_VERSION + ", libtraceevent " + SERVEUR_LIBTRACEEVENT_VERSION;
}

std::string unavailable() {
    std::string unmounted = recording::own_mounts_unless_mounted();
    if (!unmounted.empty()) return unmounted;
    errno = 0;
    const char* dir = serveur_tracefs_dir();
    if (dir == nullptr) {
        return std::string("no tracing file system: tracefs is not mounted and cannot be: ") +
               (errno != 0 ? std::strerror(errno) : "mount refused");
    }
    const std::string instances_dir = std::string(dir) + "/instances";
    if (access(instances_dir.c_str(), W_OK) == -1) {
        return "no right to make a tracing instance: " + instances_dir + ": " + std::strerror(errno);
    }
    for (const recorded::Event& e : recorded::kEvents) {
        if (!serveur_tracefs_event_exists(nullptr, e.system, e.name)) {
            return std::string("the kernel has no tracepoint ") + e.system + ":" + e.name;
        }
    }
    return "";
}

std::vector<std::string> instances() {
    std::vector<std::string> v;
    // All of them, sorted out here: libtracefs 1.6 does not free the
    // regular expression it would be given.
    char** list = serveur_tracefs_instances(nullptr);
    if (list == nullptr) return v;
    for (char** p = list; *p != nullptr; ++p) {
        if (recording::named_by_this_tool(*p)) v.emplace_back(*p);
    }
    serveur_tracefs_list_free(list);
    return v;
}

#endif

}  // namespace kernel
}  // namespace trace
