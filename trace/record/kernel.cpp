// The kernel recorder: a tracing instance made for one run, its events
// saved as raw pages, then read back with libtraceevent into the event list.
// Uses libtracefs through tracefs_glue.h, the event list and the base.
#include "record/kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ios>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"

#ifdef SERVEUR_KERNEL_RECORDER
#include <event-parse.h>
#include <trace-seq.h>
// kbuffer.h declares C functions without saying so to C++.
extern "C" {
#include <kbuffer.h>
}

#include "record/tracefs_glue.h"
#endif

namespace trace {
namespace kernel {

char switched_out(const std::string& printed) {
    const std::string key = "prev_state=";
    const std::size_t at = printed.find(key);
    if (at == std::string::npos) return '?';
    const std::size_t from = at + key.size();
    const std::string state = printed.substr(from, printed.find(' ', from) - from);
    if (state.empty()) return '?';
    if (state[0] == 'R' || state.find('+') != std::string::npos) return 'R';
    return state.find('D') != std::string::npos ? 'D' : 'S';
}

// /proc/PID/stat: the state (3rd field) and when the process started (22nd).
// The program's name, in parentheses, may hold blanks: counted after it.
std::string started(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return "";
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

#ifndef SERVEUR_KERNEL_RECORDER

bool built() { return false; }
std::string libraries() { return "none"; }
std::string unavailable() { return "this serveur-trace was built without libtracefs and libtraceevent"; }
Recorder::~Recorder() = default;
std::string Recorder::open() { return unavailable(); }
std::string Recorder::start(pid_t) { return unavailable(); }
void Recorder::stop() {}
std::string Recorder::save(const std::string&) { return unavailable(); }
void Recorder::remove() {}
void Recorder::remove_meanwhile() {}
void Recorder::remove_now() {}
std::string read(const std::string&, const std::string&, Trace&, std::string&) { return unavailable(); }
std::vector<std::string> instances() { return {}; }

#else

namespace {

constexpr const char* kPrefix = "serveur-trace-";
constexpr const char* kNotInitial = "not in the initial PID namespace, whose pids the kernel's event filter takes";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_text(const std::string& path, const char* data, std::size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(f);
}

std::string read_text(const std::string& path, bool& ok) {
    const std::ifstream f(path, std::ios::binary);
    ok = static_cast<bool>(f);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The initial PID namespace's inode (PROC_PID_INIT_INO).
bool in_initial_pid_namespace() {
    char buf[64];
    const ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    return std::strcmp(buf, "pid:[4026531836]") == 0;
}

// The run's events: the queue calls' entries and exits (and the exit
// group's, for the exit status), the scheduler's, and the signals sent.
struct Event {
    const char* system;
    const char* name;
    bool newer = false;  // records saved before it was recorded lack its format
};
constexpr Event kEvents[] = {
    {"syscalls", "sys_enter_mq_open"},        {"syscalls", "sys_exit_mq_open"},
    {"syscalls", "sys_enter_mq_timedsend"},   {"syscalls", "sys_exit_mq_timedsend"},
    {"syscalls", "sys_enter_mq_timedreceive"}, {"syscalls", "sys_exit_mq_timedreceive"},
    {"syscalls", "sys_enter_mq_unlink"},      {"syscalls", "sys_exit_mq_unlink"},
    {"syscalls", "sys_enter_mq_getsetattr"},  {"syscalls", "sys_exit_mq_getsetattr"},
    {"syscalls", "sys_enter_mq_notify"},      {"syscalls", "sys_exit_mq_notify"},
    {"syscalls", "sys_enter_exit_group"},     {"sched", "sched_waking"},
    {"sched", "sched_switch"},                {"sched", "sched_process_fork"},
    {"sched", "sched_process_exec"},          {"sched", "sched_process_exit"},
    {"signal", "signal_generate"},
    // The launcher's waits for its children.
    {"syscalls", "sys_enter_wait4", true},     {"syscalls", "sys_exit_wait4", true},
};

tracefs_instance* as_instance(void* p) { return static_cast<tracefs_instance*>(p); }

// Enables every event of the run through the instance's set_event, one
// write per event on one open file ("syscalls:sys_enter_mq_open"): every open
// of an instance's file takes the tracing system's one lock, which another
// tool removing its instance may hold for a tenth of a second, and the
// kernel takes one name a write. Returns "" or what failed.
std::string enable_events(tracefs_instance* i) {
    const int fd = serveur_tracefs_open(i, "set_event", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd == -1) return errno_text("cannot open set_event");
    std::string why;
    for (const Event& e : kEvents) {
        const std::string line = std::string(e.system) + ":" + e.name + "\n";
        std::size_t done = 0;
        while (done < line.size() && why.empty()) {
            const ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n == 0) errno = EIO;
            if (n > 0) done += static_cast<std::size_t>(n);
            if (n <= 0) why = errno_text((std::string("cannot enable ") + e.system + ":" + e.name).c_str());
        }
    }
    close(fd);
    return why;
}

// Per CPU, in KB. A run's whole record is some 14 KB of events (234 events,
// a launcher run with all its programs on one CPU), so that one CPU's buffer
// may hold it all more than ten times over; the kernel's default (1408 KB on
// each CPU) took it tens of milliseconds to make and to free. Events lost
// all the same are counted and reported.
constexpr const char* kBufferKb = "192";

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
constexpr const char* kAttrEvent = "mq_attr";
constexpr const char* kAttrFormat = "probe.mq_attr.format";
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
    const std::string path = std::string(dir) + "/dynamic_events";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd == -1) return false;
    const std::string line = definition + "\n";
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int saved = errno;
    (void)::close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(line.size());
}

// Removes the probe of instance `name`, once the instance is gone.
void remove_attr_probe(const std::string& name) {
    const char* dir = serveur_tracefs_dir();
    if (dir == nullptr) return;
    struct stat st {};
    const std::string group = probe_group(name);
    if (stat((std::string(dir) + "/events/" + group).c_str(), &st) == -1) return;
    (void)define_dynamic("-:" + group + "/" + kAttrEvent);
}

// Makes the probe for instance `i` named `name` and enables it there.
// Where the kernel has no event probes, or the dynamic events may not be
// written (a user with the right to make instances only), the record goes
// without the attributes, and the summary says how it knows the capacity,
// or that it does not.
void add_attr_probe(tracefs_instance* i, const std::string& name) {
    const std::string group = probe_group(name);
    if (!define_dynamic("e:" + group + "/" + kAttrEvent + " " + kAttrProbe)) return;
    const std::string enable = "events/" + group + "/" + kAttrEvent + "/enable";
    if (serveur_tracefs_write(i, enable.c_str(), "1") == -1) remove_attr_probe(name);
}

// Removes the instances of processes that no longer run: an instance is
// named "serveur-trace-PID-START", after the process that made it and when
// that started. The pid is one of the initial PID namespace, which the
// recorder runs in, and so is this /proc. Removed by name (rmdir): never
// made anew only to be removed. One still held open by a running tool
// stays (EBUSY).
void remove_stale() {
    const std::string dir = instances_dir();
    if (dir.empty()) return;
    for (const std::string& name : instances()) {
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), &end, 10);
        if (end == nullptr || *end != '-') continue;
        if (started(static_cast<pid_t>(pid)) != end + 1) (void)rmdir((dir + name).c_str());
    }
    // Probes whose instance went without them.
    const char* tracing = serveur_tracefs_dir();
    bool ok = false;
    std::istringstream defined(tracing != nullptr ? read_text(std::string(tracing) + "/dynamic_events", ok) : "");
    std::string line;
    const std::string head = probe_group(kPrefix);
    while (std::getline(defined, line)) {
        // "e:GROUP/EVENT ...", whatever the type of event.
        if (line.size() < 2 || line[1] != ':' || line.compare(2, head.size(), head) != 0) continue;
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        char* end = nullptr;
        const long pid = std::strtol(line.c_str() + 2 + head.size(), &end, 10);
        if (end == nullptr || *end != '_') continue;
        const std::string start = line.substr(static_cast<std::size_t>(end + 1 - line.c_str()),
                                              slash - static_cast<std::size_t>(end + 1 - line.c_str()));
        if (started(static_cast<pid_t>(pid)) != start) (void)define_dynamic("-:" + line.substr(2, slash - 2) + "/" + kAttrEvent);
    }
}

// Where the tracing file system is not mounted, this process moves to a
// mount namespace of its own first, so that the mount libtracefs makes is
// seen by this process and its children only, and goes with them: the
// machine's mount table never changes. Returns "" or what failed.
std::string own_mounts_unless_mounted() {
    std::ifstream mounts("/proc/self/mounts");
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

std::string file_of(const std::string& dir, const Event& e) { return dir + "/" + e.system + "." + e.name + ".format"; }

}  // namespace

bool built() { return true; }
std::string libraries() {
    return std::string("libtracefs ") + SERVEUR_LIBTRACEFS_VERSION + ", libtraceevent " + SERVEUR_LIBTRACEEVENT_VERSION;
}

std::string unavailable() {
    std::string unmounted = own_mounts_unless_mounted();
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
    for (const Event& e : kEvents) {
        if (!serveur_tracefs_event_exists(nullptr, e.system, e.name)) {
            return std::string("the kernel has no tracepoint ") + e.system + ":" + e.name;
        }
    }
    if (!in_initial_pid_namespace()) {
        return kNotInitial;
    }
    return "";
}

Recorder::~Recorder() { remove(); }

std::string Recorder::open() {
    // The names and the liveness of instances are judged by pids of the
    // initial PID namespace: elsewhere no instance is made (nor removed).
    if (!in_initial_pid_namespace()) return kNotInitial;
    remove_stale();
    const std::string own = kPrefix + std::to_string(getpid()) + "-" + started(getpid());
    bool made = false;
    tracefs_instance* i = serveur_tracefs_create(own.c_str(), &made);
    if (i == nullptr) return errno_text(("cannot make the tracing instance " + own).c_str());
    instance_ = i;
    name_ = own;
    if (!made) {
        // Not this one's to remove.
        serveur_tracefs_free(i);
        instance_ = nullptr;
        return "the tracing instance " + own + " was there already";
    }
    // Held open until it is removed, so that no other process removes it
    // under this one (the kernel refuses rmdir while a file of it is open);
    // tracing is turned on and off through it.
    held_ = serveur_tracefs_open(i, "tracing_on", O_WRONLY | O_CLOEXEC);
    if (held_ == -1) return errno_text("cannot hold the tracing instance open");
    // A new instance traces from the start: off before any event is on.
    if (write(held_, "0", 1) != 1) return errno_text("cannot turn tracing off in the instance");
    if (serveur_tracefs_write(i, "buffer_size_kb", kBufferKb) == -1) {
        return errno_text((std::string("cannot size the ring buffers to ") + kBufferKb + " KB").c_str());
    }
    if (serveur_tracefs_write(i, "trace_clock", "mono") == -1) return errno_text("cannot set the trace clock mono");
    if (serveur_tracefs_event_fork(i) == -1) return errno_text("cannot set event-fork");
    // The event filter holds this process, once: with event-fork the kernel
    // adds each process it starts, the first of every run, and their
    // descendants, and takes each off as it ends. Every write to the filter
    // waits for the kernel to be done with its probes (a tenth of a second
    // on a busy machine): none is made run by run.
    const std::string self = std::to_string(getpid());
    if (serveur_tracefs_write(i, "set_event_pid", self.c_str()) == -1) {
        return errno_text("cannot set the event pid filter");
    }
    // Every event on, the syscalls' too, once for all the runs: tracing is
    // on only while a run is recorded, when this process only waits for it.
    // Turning them off and on run by run took thirty writes a run, each
    // taking the lock every instance's changes take, where another tool's
    // removal may hold it for a tenth of a second; and a syscall tracepoint
    // turned on again soon after it went off waits for the kernel's probes.
    events_on_ = true;  // maybe partly, where it fails
    std::string off = enable_events(i);
    if (!off.empty()) return off;
    // The formats do not change: read once, written with each record.
    const auto keep = [&](const std::string& from, const std::string& to) {
        int size = 0;
        char* text = serveur_tracefs_read(i, from.c_str(), &size);
        if (text == nullptr) return false;
        files_.emplace_back(to, std::string(text, static_cast<std::size_t>(std::max(size, 0))));
        std::free(text);
        return true;
    };
    if (!keep("events/header_page", "header_page")) return errno_text("cannot read events/header_page");
    for (const Event& e : kEvents) {
        const std::string f = std::string("events/") + e.system + "/" + e.name + "/format";
        if (!keep(f, file_of("", e).substr(1))) return errno_text(("cannot read " + f).c_str());
    }
    files_.emplace_back("machine", "long " + std::to_string(sizeof(long)) + "\npage " +
                                       std::to_string(sysconf(_SC_PAGESIZE)) + "\n");
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    for (long cpu = 0; cpu < cpus; ++cpu) {
        const std::string stats = "per_cpu/cpu" + std::to_string(cpu) + "/stats";
        const int fd = serveur_tracefs_open(i, stats.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1) continue;  // a CPU that is not there
        // Opened here with O_CLOEXEC: the programs a run starts hold no
        // file of the instance.
        const std::string raw = "per_cpu/cpu" + std::to_string(cpu) + "/trace_pipe_raw";
        const int pipe = serveur_tracefs_open(i, raw.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        tracefs_cpu* c = pipe == -1 ? nullptr : serveur_tracefs_cpu_of(pipe, static_cast<int>(sysconf(_SC_PAGESIZE)));
        if (c == nullptr) {
            const std::string why = errno_text(("cannot open the ring buffer of CPU " + std::to_string(cpu)).c_str());
            if (pipe != -1) close(pipe);
            close(fd);
            return why;
        }
        cpus_.push_back({static_cast<int>(cpu), fd, pipe, c});
    }
    add_attr_probe(i, own);
    // The probe's format, where the kernel made one, kept with the others.
    (void)keep("events/" + probe_group(own) + "/" + kAttrEvent + "/format", kAttrFormat);
    return "";
}

std::string Recorder::start(pid_t) {
    if (instance_ == nullptr) return "no tracing instance";
    // A whole save reads the buffers empty: only what a run left unread is
    // cleared (an open of `trace` that truncates, which waits for the
    // kernel's readers: tens of milliseconds).
    if (unread_) {
        const int trace = serveur_tracefs_open(as_instance(instance_), "trace", O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (trace == -1) return errno_text("cannot clear the ring buffers");
        close(trace);
    }
    unread_ = true;
    // The run's first process is this one's child: the filter has it, and
    // the events are on since open.
    if (write(held_, "1", 1) != 1) return errno_text("cannot turn tracing on");
    return "";
}

void Recorder::stop() {
    if (instance_ == nullptr) return;
    if (held_ >= 0) (void)!write(held_, "0", 1);
}

void Recorder::events_off() {
    if (instance_ == nullptr || !events_on_) return;
    stop();
    // All of the instance's events in one write, all of them its own.
    (void)serveur_tracefs_write(as_instance(instance_), "events/enable", "0");
    events_on_ = false;
}

std::string Recorder::save(const std::string& dir) {
    if (instance_ == nullptr) return "no tracing instance";
    stop();
    if (mkdir(dir.c_str(), 0777) == -1) return errno_text(dir.c_str());
    bool ok = true;
    for (const auto& [file, text] : files_) {
        std::string path = dir;
        ok = ok && write_text(path.append("/").append(file), text.data(), text.size());
    }
    for (const Cpu& cpu : cpus_) {
        if (!ok) break;
        const std::string stem = dir + "/cpu" + std::to_string(cpu.number);
        char stats[4096];
        const ssize_t n = pread(cpu.stats, stats, sizeof stats, 0);
        if (n <= 0) return errno_text(("cannot read the statistics of CPU " + std::to_string(cpu.number)).c_str());
        ok = write_text(stem + ".stats", stats, static_cast<std::size_t>(n));
        tracefs_cpu* c = static_cast<tracefs_cpu*>(cpu.buffer);
        const int page = serveur_tracefs_cpu_size(c);
        std::vector<char> buf(static_cast<std::size_t>(std::max(page, 1)));
        std::string pages;
        // Whole sub-buffers first, then what the last one holds.
        for (int pass = 0; pass < 2; ++pass) {
            for (;;) {
                std::fill(buf.begin(), buf.end(), '\0');
                const int got = pass == 0 ? serveur_tracefs_cpu_read(c, buf.data()) : serveur_tracefs_cpu_flush(c, buf.data());
                if (got <= 0) break;
                pages.append(buf.data(), buf.size());
            }
        }
        if (pages.empty()) continue;  // nothing of the run on this CPU
        ok = write_text(stem + ".raw", pages.data(), pages.size()) &&
             write_text(stem + ".page", std::to_string(page).data(), std::to_string(page).size());
    }
    if (!ok) return errno_text(("cannot write in " + dir).c_str());
    unread_ = false;
    return "";
}

void Recorder::remove() {
    if (removing_.joinable()) removing_.join();
    remove_now();
}

void Recorder::remove_meanwhile() {
    if (instance_ == nullptr || removing_.joinable()) return;
    stop();
    // The signals stay the calling thread's, whose handlers they were set
    // for (the new thread takes the mask it is started with).
    sigset_t all;
    sigset_t was;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, &was) != 0) {
        remove_now();
        return;
    }
    removing_ = std::thread([this] { remove_now(); });
    (void)pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

void Recorder::remove_now() {
    if (instance_ == nullptr) return;
    tracefs_instance* i = as_instance(instance_);
    stop();
    for (const Cpu& cpu : cpus_) {
        close(cpu.stats);
        serveur_tracefs_cpu_free(static_cast<tracefs_cpu*>(cpu.buffer));
        close(cpu.pipe);
    }
    cpus_.clear();
    files_.clear();
    // The events off first, then event-fork, the pid filter last: clearing
    // the filter then waits once for the kernel to be done with every probe
    // of the instance, and rmdir finds nothing more to wait for (some 0.1 s
    // here). Left to rmdir, or with event-fork still on, the waits add up to
    // two or three times that.
    events_off();
    (void)serveur_tracefs_write(i, "options/event-fork", "0");
    (void)serveur_tracefs_write(i, "set_event_pid", " ");
    if (held_ >= 0) close(held_);
    held_ = -1;
    (void)serveur_tracefs_destroy(i);
    serveur_tracefs_free(i);
    instance_ = nullptr;
    remove_attr_probe(name_);
}

std::vector<std::string> instances() {
    std::vector<std::string> v;
    // All of them, sorted out here: libtracefs 1.6 does not free the
    // regular expression it would be given.
    char** list = serveur_tracefs_instances(nullptr);
    if (list == nullptr) return v;
    for (char** p = list; *p != nullptr; ++p) {
        const std::string name = *p;
        const std::size_t dash = name.find('-', std::strlen(kPrefix));
        const auto digits = [&name](std::size_t from, std::size_t to) {
            return to > from && name.find_first_not_of("0123456789", from) >= to;
        };
        if (name.compare(0, std::strlen(kPrefix), kPrefix) == 0 && dash != std::string::npos &&
            digits(std::strlen(kPrefix), dash) && digits(dash + 1, name.size())) {
            v.push_back(name);
        }
    }
    serveur_tracefs_list_free(list);
    return v;
}

namespace {

// One event out of the ring buffers.
struct Raw {
    std::uint64_t ts = 0;
    int cpu = 0;
    std::size_t order = 0;
    std::vector<char> data;
};

long field(tep_event* e, tep_record* r, const char* name) {
    unsigned long long v = 0;
    if (tep_get_any_field_val(nullptr, e, name, r, &v, 0) != 0) return 0;
    return static_cast<long>(v);
}

std::string string_field(tep_event* e, tep_record* r, const char* name) {
    const tep_format_field* f = tep_find_field(e, name);
    if (f == nullptr) return "";
    int len = 0;
    const char* p = static_cast<const char*>(tep_get_field_raw(nullptr, e, name, r, &len, 0));
    if (p == nullptr || len <= 0) return "";
    return std::string(p, strnlen(p, static_cast<std::size_t>(len)));
}

// An open's queue name: the string where the tracepoint gives it
// ("name=serveur"), else its address ("u_name=0x7ffc...").
std::string open_name(tep_event* e, tep_record* r) {
    const std::string name = string_field(e, r, "__u_name_val");
    if (!name.empty()) return "name=" + name;
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "u_name=0x%lx", static_cast<unsigned long>(field(e, r, "u_name")));
    return buf;
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The CPUs whose statistics a saved record holds ("cpu12.stats"), in order:
// read off the directory once, as the machine that recorded it had them.
std::vector<int> cpus_saved(const std::string& dir) {
    std::vector<int> cpus;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return cpus;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const std::string tail = ".stats";
        if (name.size() <= 3 + tail.size() || name.compare(0, 3, "cpu") != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        const std::string digits = name.substr(3, name.size() - 3 - tail.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) continue;
        cpus.push_back(std::stoi(digits));
    }
    closedir(d);
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}

// "overrun: 3" and the like, summed over the counts of lost events.
long lost_in(const std::string& stats) {
    long lost = 0;
    std::istringstream in(stats);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key == "overrun" || key == "commit overrun" || key == "dropped events") {
            lost += std::strtol(line.c_str() + colon + 1, nullptr, 10);
        }
    }
    return lost;
}

// The records' texts, from what the programs printed: the producer's
// "'J'ai produit TEXT'" before each send, the consumer's "Consommateur ---
// Code de retour =  N'" then "'J'ai consomme TEXT'" after each receive. A
// failed receive is told too (code -1, then whatever the buffer held): it
// took no record, and its text is no record's.
void narrated(const std::string& out, std::vector<std::string>& sent, std::vector<std::string>& received) {
    std::istringstream in(out);
    std::string line;
    bool after_receive = false;
    bool receive_failed = false;
    const std::string produced = "'J'ai produit ";
    const std::string consumed = "'J'ai consomme ";
    const std::string code = "Consommateur --- Code de retour = ";
    while (std::getline(in, line)) {
        if (line.compare(0, produced.size(), produced) == 0 && line.back() == '\'') {
            sent.push_back(line.substr(produced.size(), line.size() - produced.size() - 1));
        } else if (line.compare(0, code.size(), code) == 0) {
            after_receive = true;
            receive_failed = std::strtol(line.c_str() + code.size(), nullptr, 10) < 0;
            continue;
        } else if (after_receive && !receive_failed && line.compare(0, consumed.size(), consumed) == 0 &&
                   line.back() == '\'') {
            received.push_back(line.substr(consumed.size(), line.size() - consumed.size() - 1));
        }
        after_receive = false;
    }
}

// An event's fields by name, for one whose print format libtraceevent
// cannot read (libtraceevent 1.7 knows no __print_dynamic_array): numbers
// as numbers, arrays of characters as their text up to the first NUL.
std::string fields_of(tep_event* e, tep_record* r) {
    tep_format_field** fields = tep_event_fields(e);
    if (fields == nullptr) return "";
    std::string out;
    for (tep_format_field** f = fields; *f != nullptr; ++f) {
        tep_format_field* x = *f;
        out += (out.empty() ? "" : " ") + std::string(x->name) + "=";
        if ((x->flags & TEP_FIELD_IS_STRING) != 0 || (x->flags & TEP_FIELD_IS_DYNAMIC) != 0) {
            int len = 0;
            const char* p = static_cast<const char*>(tep_get_field_raw(nullptr, e, x->name, r, &len, 0));
            out += "\"";
            if (p != nullptr && len > 0) {
                for (std::size_t i = 0; i < strnlen(p, static_cast<std::size_t>(len)); ++i) {
                    const auto ch = static_cast<unsigned char>(p[i]);
                    char esc[8];
                    (void)std::snprintf(esc, sizeof esc, "\\x%02x", ch);
                    out += ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' ? std::string(1, p[i]) : esc;
                }
            }
            out += "\"";
        } else {
            unsigned long long v = 0;
            if (tep_read_number_field(x, r->data, &v) == 0) {
                char num[32];
                (void)std::snprintf(num, sizeof num, (x->flags & TEP_FIELD_IS_SIGNED) != 0 ? "%lld" : "0x%llx",
                                    static_cast<long long>(v));
                out += num;
            }
        }
    }
    std::free(static_cast<void*>(fields));
    return out;
}

bool is_interruption(long ret) { return ret <= -512 && ret >= -516; }  // ERESTARTSYS...

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

class Decoder {
public:
    Decoder(Trace& t, std::string& text) : t_(t), text_(text) {}

    void event(tep_handle* tep, tep_event* e, tep_record* r) {
        const int pid = static_cast<int>(field(e, r, "common_pid"));
        const auto at = static_cast<std::int64_t>(r->ts);
        const std::string name = e->name;
        if (name == "sched_process_exec") names_[pid] = base_name(string_field(e, r, "filename"));
        if (name == "sched_switch") {
            know(static_cast<int>(field(e, r, "prev_pid")), string_field(e, r, "prev_comm"));
            know(static_cast<int>(field(e, r, "next_pid")), string_field(e, r, "next_comm"));
        }
        if (name == "sched_process_fork") {
            know(static_cast<int>(field(e, r, "child_pid")), string_field(e, r, "child_comm"));
        }
        if (names_.count(pid) == 0 && pid != 0) names_[pid] = "?";
        std::ostringstream line;
        if ((e->flags & TEP_EVENT_FL_FAILED) != 0) {
            printed_ = fields_of(e, r);
        } else {
            trace_seq s;
            trace_seq_init(&s);
            tep_print_event(tep, &s, r, "%s", TEP_PRINT_INFO);
            trace_seq_terminate(&s);
            printed_ = s.buffer;
            trace_seq_destroy(&s);
        }
        line << at << ' ' << r->cpu << ' ' << pid << ' ' << (pid == 0 ? "<idle>" : names_[pid]) << ' ' << name << ": "
             << printed_ << '\n';
        text_ += line.str();
        ++t_.lines;
        decode(e, r, pid, at, name);
    }

    // The texts the programs told, call by call: the producer tells each
    // text before its send, so the k-th send is the k-th told, failed or
    // not; the consumer tells each receive's after it returned, and a
    // failed one apart. A send whose record carries no bytes takes the text
    // told as its record's.
    void finish(const std::string& narration) {
        std::vector<std::string> sent;
        std::vector<std::string> received;
        narrated(narration, sent, received);
        std::size_t k_send = 0;
        std::size_t k_receive = 0;
        for (Call& c : t_.calls) {
            if (c.name == "mq_timedsend") {
                if (k_send < sent.size()) {
                    c.has_told = true;
                    c.told = sent[k_send];
                    if (!c.has_record && !c.failed) {
                        c.has_record = true;
                        c.record = c.told;
                    }
                }
                ++k_send;
            } else if (c.name == "mq_timedreceive" && c.finished && !c.failed) {
                if (k_receive < received.size()) {
                    c.has_told = true;
                    c.told = received[k_receive];
                    c.has_record = true;
                    c.record = c.told;
                }
                ++k_receive;
            }
        }
    }

private:
    // The record's first bytes, where the send's tracepoint carries them
    // (Linux 7.0 on): its text up to the first NUL, cut where the bytes
    // carried end before a NUL and before the record does.
    static void carried(tep_event* e, tep_record* r, Call& c) {
        if (tep_find_field(e, "__u_msg_ptr_val") == nullptr) return;
        int len = 0;
        const char* p = static_cast<const char*>(tep_get_field_raw(nullptr, e, "__u_msg_ptr_val", r, &len, 0));
        if (p == nullptr || len < 0) return;
        const std::size_t n = strnlen(p, static_cast<std::size_t>(len));
        c.has_record = true;
        c.record.assign(p, n);
        c.record_cut = n == static_cast<std::size_t>(len) && static_cast<long>(n) < field(e, r, "msg_len");
    }

    // An open's capacity and message size as asked, where they are sound.
    static void attributes(Call& c, std::pair<long, long> asked) {
        c.attributes = true;
        c.capacity = asked.first > 0 && asked.first < 1000000 ? static_cast<int>(asked.first) : 0;
        c.message_size = asked.second > 0 ? asked.second : 0;
    }

    void know(int pid, const std::string& comm) {
        if (pid != 0 && !comm.empty() && names_.count(pid) == 0) names_[pid] = comm;
    }

    void decode(tep_event* e, tep_record* r, int pid, std::int64_t at, const std::string& name) {
        if (name.compare(0, 13, "sys_enter_mq_") == 0 || name == "sys_enter_wait4") {
            Call c;
            c.pid = pid;
            c.name = name.substr(10);
            c.start = at;
            c.end = at;
            c.line = t_.lines;
            c.cpu = r->cpu;
            if (c.name == "mq_open") {
                const auto a = asked_.find(pid);
                if (a != asked_.end()) {
                    attributes(c, a->second);
                    asked_.erase(a);
                }
                c.creates = (field(e, r, "oflag") & O_CREAT) != 0;
                c.exclusive = (field(e, r, "oflag") & O_EXCL) != 0;
                c.queue = string_field(e, r, "__u_name_val");
                c.args = {"oflag=" + std::to_string(field(e, r, "oflag"))};
                c.args.push_back(open_name(e, r));
            } else if (c.name == "mq_timedsend") {
                c.priority = static_cast<unsigned>(field(e, r, "msg_prio"));
                carried(e, r, c);
            }
            if (c.name == "wait4") c.args = {"pid=" + std::to_string(static_cast<int>(field(e, r, "upid")))};
            open_[pid] = t_.calls.size();
            t_.calls.push_back(c);
        } else if (name == kAttrEvent) {
            // The attributes of the open the process is entering: the probe
            // is written with the entry, before or after it.
            const std::pair<long, long> asked = {field(e, r, "maxmsg"), field(e, r, "msgsize")};
            const auto o = open_.find(pid);
            if (o != open_.end() && t_.calls[o->second].name == "mq_open" && !t_.calls[o->second].attributes) {
                attributes(t_.calls[o->second], asked);
            } else {
                asked_[pid] = asked;
            }
        } else if (name.compare(0, 12, "sys_exit_mq_") == 0 || name == "sys_exit_wait4") {
            const auto o = open_.find(pid);
            if (o == open_.end()) return;
            Call& c = t_.calls[o->second];
            open_.erase(o);
            const long ret = field(e, r, "ret");
            if (is_interruption(ret)) return;  // ended by a signal: it did not return
            c.end = at;
            c.finished = true;
            c.result = ret;
            if (ret < 0) {
                c.failed = true;
                c.result = -1;
                const char* n = strerrorname_np(static_cast<int>(-ret));
                c.error = n != nullptr ? n : "E" + std::to_string(-ret);
                c.error_text = std::strerror(static_cast<int>(-ret));
            }
        } else if (name == "sys_enter_exit_group") {
            codes_[pid] = static_cast<int>(field(e, r, "error_code"));
        } else if (name == "signal_generate") {
            if (field(e, r, "result") == 0) signals_[static_cast<int>(field(e, r, "pid"))] = static_cast<int>(field(e, r, "sig"));
        } else if (name == "sched_process_fork") {
            // The parent's fork, returning the child's pid.
            Call c;
            c.pid = static_cast<int>(field(e, r, "parent_pid"));
            c.name = "fork";
            c.start = at;
            c.end = at;
            c.finished = true;
            c.result = field(e, r, "child_pid");
            c.line = t_.lines;
            c.cpu = r->cpu;
            t_.calls.push_back(c);
        } else if (name == "sched_process_exec") {
            Call c;
            c.pid = pid;
            c.name = "execve";
            c.start = at;
            c.end = at;
            c.finished = true;
            c.program = names_[pid];
            c.line = t_.lines;
            c.cpu = r->cpu;
            t_.calls.push_back(c);
        } else if (name == "sched_process_exit") {
            Exit x;
            x.pid = static_cast<int>(field(e, r, "pid"));
            x.at = at;
            const auto code = codes_.find(x.pid);
            if (code != codes_.end()) {
                x.code = code->second;
            } else {
                x.killed = true;
                const auto sig = signals_.find(x.pid);
                x.code = sig != signals_.end() ? sig->second : 0;
                x.signal = sig != signals_.end() ? signal_name(sig->second) : "a signal";
            }
            t_.exits.push_back(x);
            open_.erase(x.pid);
        } else if (name == "sched_waking") {
            Wake w;
            w.at = at;
            w.pid = static_cast<int>(field(e, r, "pid"));
            w.by = pid;
            w.cpu = r->cpu;
            w.target_cpu = static_cast<int>(field(e, r, "target_cpu"));
            know(w.pid, string_field(e, r, "comm"));
            t_.wakes.push_back(w);
        } else if (name == "sched_switch") {
            Switch s;
            s.at = at;
            s.cpu = r->cpu;
            s.prev = static_cast<int>(field(e, r, "prev_pid"));
            s.next = static_cast<int>(field(e, r, "next_pid"));
            const long state = field(e, r, "prev_state");
            s.prev_state = switched_out(printed_);
            if (s.prev_state == '?') s.prev_state = (state & 0x7f) == 0 ? 'R' : (state & 2) != 0 ? 'D' : 'S';
            t_.switches.push_back(s);
        }
    }

    Trace& t_;
    std::string& text_;
    std::string printed_;                // the event being decoded, as its format prints it
    std::map<int, std::string> names_;   // pid: the program it runs, as last seen
    std::map<int, std::size_t> open_;    // pid: its queue call under way
    std::map<int, int> codes_;           // pid: the status it asked to exit with
    std::map<int, int> signals_;         // pid: the last signal sent to it
    std::map<int, std::pair<long, long>> asked_;  // pid: the capacity and size its next open asks
};

}  // namespace

std::string read(const std::string& dir, const std::string& narration, Trace& t, std::string& text) {
    t = Trace();
    t.recorder = RecordedBy::kernel;
    t.bytes_read = false;
    t.attributes_read = false;
    text.clear();
    bool ok = false;
    const std::string machine = read_text(dir + "/machine", ok);
    if (!ok) return dir + ": not a saved kernel record (no machine file)";
    int long_size = 8;
    int page_size = 4096;
    {
        std::istringstream in(machine);
        std::string key;
        int v = 0;
        while (in >> key >> v) {
            if (key == "long") long_size = v;
            if (key == "page") page_size = v;
        }
    }
    tep_handle* tep = tep_alloc();
    if (tep == nullptr) return "cannot allocate an event parser";
    tep_set_long_size(tep, long_size);
    tep_set_page_size(tep, page_size);
    tep_set_file_bigendian(tep, TEP_LITTLE_ENDIAN);
    tep_set_local_bigendian(tep, tep_is_bigendian() != 0 ? TEP_BIG_ENDIAN : TEP_LITTLE_ENDIAN);
    std::string header = read_text(dir + "/header_page", ok);
    std::string why;
    if (!ok || tep_parse_header_page(tep, header.data(), header.size(), long_size) != 0) {
        why = dir + "/header_page: cannot be read";
    }
    for (const Event& e : kEvents) {
        if (!why.empty()) break;
        const std::string f = read_text(file_of(dir, e), ok);
        if (!ok && e.newer) continue;
        if (!ok || tep_parse_event(tep, f.data(), f.size(), e.system) != TEP_ERRNO__SUCCESS) {
            why = file_of(dir, e) + ": cannot be read";
        }
    }
    // The creating opens' attributes, where the probe was made.
    if (why.empty()) {
        const std::string f = read_text(dir + "/" + kAttrFormat, ok);
        t.attributes_read = ok && tep_parse_event(tep, f.data(), f.size(), "serveur_trace") == TEP_ERRNO__SUCCESS;
        tep_event* send = tep_find_event_by_name(tep, "syscalls", "sys_enter_mq_timedsend");
        t.bytes_read = send != nullptr && tep_find_field(send, "__u_msg_ptr_val") != nullptr;
    }
    std::vector<Raw> raws;
    kbuffer* kb = why.empty() ? tep_kbuffer(tep) : nullptr;
    if (why.empty() && kb == nullptr) why = "cannot allocate a ring buffer reader";
    // Every CPU has its statistics; those that saw the run, their buffers.
    for (const int cpu : cpus_saved(dir)) {
        if (!why.empty()) break;
        const std::string stem = dir + "/cpu" + std::to_string(cpu);
        const std::string stats = read_text(stem + ".stats", ok);
        if (!ok) continue;
        t.lost += lost_in(stats);
        std::string pages = read_text(stem + ".raw", ok);
        if (!ok) continue;
        const long page = std::strtol(read_text(stem + ".page", ok).c_str(), nullptr, 10);
        if (!ok || page <= 0) {
            why = stem + ".page: cannot be read";
            break;
        }
        for (std::size_t off = 0; off + static_cast<std::size_t>(page) <= pages.size(); off += static_cast<std::size_t>(page)) {
            if (kbuffer_load_subbuffer(kb, pages.data() + off) != 0) {
                why = stem + ".raw: a sub-buffer cannot be read";
                break;
            }
            const int missed = kbuffer_missed_events(kb);
            if (missed != 0) t.lost += missed > 0 ? missed : 1;
            unsigned long long ts = 0;
            for (void* data = kbuffer_read_event(kb, &ts); data != nullptr; data = kbuffer_next_event(kb, &ts)) {
                Raw r;
                r.ts = ts;
                r.cpu = cpu;
                r.order = raws.size();
                const int size = kbuffer_event_size(kb);
                r.data.assign(static_cast<char*>(data), static_cast<char*>(data) + size);
                raws.push_back(std::move(r));
            }
        }
    }
    if (kb != nullptr) kbuffer_free(kb);
    // One order across the CPUs: the mono clock's.
    std::stable_sort(raws.begin(), raws.end(), [](const Raw& a, const Raw& b) { return a.ts < b.ts; });
    Decoder d(t, text);
    for (Raw& raw : raws) {
        if (!why.empty()) break;
        tep_record r {};
        r.ts = raw.ts;
        r.cpu = raw.cpu;
        r.size = static_cast<int>(raw.data.size());
        r.data = raw.data.data();
        tep_event* e = tep_find_event_by_record(tep, &r);
        if (e == nullptr) {
            t.unread.push_back(t.lines + 1);
            continue;
        }
        d.event(tep, e, &r);
    }
    d.finish(narration);
    tep_free(tep);
    return why;
}

#endif

}  // namespace kernel
}  // namespace trace
