// The kernel recorder's recording: the Recorder makes this tool's tracing
// instance, sets it up for the runs, turns tracing on and off around each,
// saves each run's raw per-CPU pages with the formats they need into a
// record directory, and removes the instance. Uses libtracefs through
// tracefs_glue.h, the instance's surroundings (kernel_tracefs.h), the
// events of a record (kernel_events.h) and the base's file operations.
#include "record/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef SERVEUR_KERNEL_RECORDER
#include "base/files.h"
#include "record/kernel_events.h"
#include "record/kernel_tracefs.h"
#include "record/tracefs_glue.h"
#endif

namespace trace {
namespace kernel {

#ifndef SERVEUR_KERNEL_RECORDER

Recorder::~Recorder() = default;
std::string Recorder::open() { return unavailable(); }
std::string Recorder::filter_self() { return unavailable(); }
std::string Recorder::start(pid_t) { return unavailable(); }
void Recorder::stop() {}
std::string Recorder::save(const std::string&) { return unavailable(); }
void Recorder::remove() {}
void Recorder::remove_meanwhile() {}
void Recorder::remove_now() {}

#else

using recorded::Event;
using recorded::kEvents;
using recording::errno_text;

namespace {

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

// Per CPU, in KB. A run is read out as it goes (Recorder::drain), so that
// the buffers need only hold what comes while the drain waits for a CPU: a
// queue record costs some 210 bytes of events, and a pair of programs that
// never pause passed 350,000 records a second (some 35 MB/s on each of two
// CPUs), which fill 2048 KB in some 60 ms, where 192 KB overflowed on a
// loaded machine. Up to 2 MB the kernel makes and frees them as fast as
// 192 KB (30-40 ms and 7-11 ms for 15 CPUs); the kernel's default (1408 KB)
// is replaced at once. Where the memory for them cannot be had, the buffers
// are kKbSmall, which hold a launcher run (some 14 KB of events) more than
// ten times over, and the Recorder says so. Events lost all the same are
// counted and reported.
constexpr const char* kBufferKb = "2048";
constexpr const char* kKbSmall = "192";

// The tests' knob: SERVEUR_TRACE_RING_KB=N makes the buffers N KB (1 to
// 1048576) and read only once the run ends, so that a run that makes more
// events than they hold loses some, whatever the machine's load. nullptr
// when not set, or not such a number.
const char* ring_kb_asked() {
    const char* v = std::getenv("SERVEUR_TRACE_RING_KB");
    if (v == nullptr || *v == '\0') return nullptr;
    char* end = nullptr;
    const long kb = std::strtol(v, &end, 10);
    return *end == '\0' && kb >= 1 && kb <= 1048576 ? v : nullptr;
}

// How long the drain rests after a pass that found nothing to read.
constexpr std::chrono::microseconds kDrainRest{1000};

// What a CPU's ring buffer holds, read out into `pages`, each sub-buffer
// `page` bytes: while the run goes, its whole sub-buffers only; at its end
// (`last`) all it holds, the last sub-buffer too. Returns whether it read
// anything.
bool read_pages(tracefs_cpu* c, int page, bool last, std::string& pages) {
    std::vector<char> buf(static_cast<std::size_t>(std::max(page, 1)));
    bool any = false;
    for (int pass = last ? 1 : 0; pass < (last ? 3 : 1); ++pass) {
        for (;;) {
            std::fill(buf.begin(), buf.end(), '\0');
            const int got = pass == 0   ? serveur_tracefs_cpu_read_whole(c, buf.data())
                            : pass == 1 ? serveur_tracefs_cpu_read(c, buf.data())
                                        : serveur_tracefs_cpu_flush(c, buf.data());
            if (got <= 0) break;
            pages.append(buf.data(), buf.size());
            any = true;
        }
    }
    return any;
}

// Runs `f` on a new thread with every signal blocked there: the signals stay
// the calling thread's, whose handlers they were set for (the new thread
// takes the mask it is started with). An empty thread where the mask cannot
// be set.
template <typename F>
std::thread without_signals(F f) {
    sigset_t all;
    sigset_t was;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, &was) != 0) return std::thread();
    std::thread t(f);
    (void)pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return t;
}

}  // namespace

Recorder::~Recorder() { remove(); }

std::string Recorder::open() {
    recording::remove_stale();
    const std::string own = recording::own_instance();
    // Before filter_self's event filter takes this process: with event-fork,
    // a thread made after it would be taken too, and its every rest recorded.
    drains_ = ring_kb_asked() == nullptr;
    if (drains_ && !draining_.joinable()) draining_ = without_signals([this] { drain(); });
    std::string why = make(own);
    if (why.empty()) why = set_up();
    if (why.empty()) why = keep_formats();
    if (why.empty()) why = open_cpus();
    if (why.empty()) why = filter_self();
    // Every event on, the syscalls' too, once for all the runs: tracing is
    // on only while a run is recorded, when this process only waits for it.
    // Turning them off and on run by run took thirty writes a run, each
    // taking the lock every instance's changes take, where another tool's
    // removal may hold it for a tenth of a second; and a syscall tracepoint
    // turned on again soon after it went off waits for the kernel's probes.
    if (why.empty()) {
        events_on_ = true;  // maybe partly, where it fails
        why = enable_events(as_instance(instance_));
    }
    if (!why.empty()) return why;
    recording::add_attr_probe(as_instance(instance_), own);
    // The probe's format, where the kernel made one, kept with the others.
    (void)keep(recording::attr_probe_format(own), recorded::kAttrFormat);
    return "";
}

std::string Recorder::make(const std::string& own) {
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
    return "";
}

std::string Recorder::set_up() {
    tracefs_instance* i = as_instance(instance_);
    // Held open until it is removed, so that no other process removes it
    // under this one (the kernel refuses rmdir while a file of it is open);
    // tracing is turned on and off through it.
    held_ = serveur_tracefs_open(i, "tracing_on", O_WRONLY | O_CLOEXEC);
    if (held_ == -1) return errno_text("cannot hold the tracing instance open");
    // A new instance traces from the start: off before any event is on.
    if (write(held_, "0", 1) != 1) return errno_text("cannot turn tracing off in the instance");
    std::string sized = size_buffers();
    if (!sized.empty()) return sized;
    if (serveur_tracefs_write(i, "trace_clock", "mono") == -1) return errno_text("cannot set the trace clock mono");
    if (serveur_tracefs_event_fork(i) == -1) return errno_text("cannot set event-fork");
    return "";
}

// The kernel's event filter takes pids of the initial PID namespace, and
// so do the events it records, whatever namespace this process runs in: in
// a PID namespace of its own (a container) getpid() is another number, and
// the machine's cannot be read anywhere (/proc/self/status lists the pids
// of its own namespace and those inside it only). So this process writes a
// mark into its instance's trace_marker, with tracing on and no event
// enabled yet, and reads back the pid the kernel recorded as the mark's
// writer; the ring buffers are read empty again. Only this instance's
// files are read or written.
std::string Recorder::filter_self() {
    tracefs_instance* i = as_instance(instance_);
    int size = 0;
    char* text = serveur_tracefs_read(i, "events/ftrace/print/format", &size);
    if (text == nullptr) return errno_text("cannot read events/ftrace/print/format");
    const std::string format(text, static_cast<std::size_t>(std::max(size, 0)));
    std::free(text);
    const std::string mark = name_ + " " + std::to_string(getpid());
    if (write(held_, "1", 1) != 1) return errno_text("cannot turn tracing on");
    // A new instance takes its options from the top level's, where marks
    // may be turned off (the kernel then refuses them with EINVAL): on in
    // this one only.
    bool marked = serveur_tracefs_write(i, "trace_marker", mark.c_str()) != -1;
    if (!marked && errno == EINVAL && serveur_tracefs_write(i, "options/markers", "1") != -1) {
        marked = serveur_tracefs_write(i, "trace_marker", mark.c_str()) != -1;
    }
    const int marking = errno;
    if (write(held_, "0", 1) != 1) return errno_text("cannot turn tracing off in the instance");
    errno = marking;
    if (!marked) return errno_text("cannot write in the instance's trace_marker");
    std::vector<recorded::Pages> pages;
    for (const Cpu& cpu : cpus_) {
        tracefs_cpu* c = static_cast<tracefs_cpu*>(cpu.buffer);
        const int page = serveur_tracefs_cpu_size(c);
        std::string held;
        (void)read_pages(c, page, true, held);
        pages.push_back({held, page});
    }
    const auto header =
        std::find_if(files_.begin(), files_.end(), [](const auto& f) { return f.first == "header_page"; });
    pid_ = header == files_.end() ? -1 : recorded::writer_of(mark, header->second, format, pages);
    if (pid_ <= 0) return "the instance's trace_marker did not give this process's pid: no mark read back";
    // The event filter holds this process, once: with event-fork the kernel
    // adds each process it starts, the first of every run, and their
    // descendants, and takes each off as it ends. Every write to the filter
    // waits for the kernel to be done with its probes (a tenth of a second
    // on a busy machine): none is made run by run.
    if (serveur_tracefs_write(i, "set_event_pid", std::to_string(pid_).c_str()) == -1) {
        return errno_text("cannot set the event pid filter");
    }
    return "";
}

std::string Recorder::size_buffers() {
    tracefs_instance* i = as_instance(instance_);
    const char* asked = ring_kb_asked();
    const char* kb = asked == nullptr ? kBufferKb : asked;
    if (serveur_tracefs_write(i, "buffer_size_kb", kb) != -1) return "";
    const int err = errno;
    if (asked == nullptr && err == ENOMEM) {
        note_ = std::string("ring buffers of ") + kKbSmall + " KB a CPU, not " + kb + " KB (" + std::strerror(err) +
                "): a long run may lose events";
        kb = kKbSmall;
        if (serveur_tracefs_write(i, "buffer_size_kb", kb) != -1) return "";
    }
    return errno_text((std::string("cannot size the ring buffers to ") + kb + " KB").c_str());
}

bool Recorder::keep(const std::string& from, const std::string& to) {
    int size = 0;
    char* text = serveur_tracefs_read(as_instance(instance_), from.c_str(), &size);
    if (text == nullptr) return false;
    files_.emplace_back(to, std::string(text, static_cast<std::size_t>(std::max(size, 0))));
    std::free(text);
    return true;
}

// The formats do not change: read once, written with each record.
std::string Recorder::keep_formats() {
    if (!keep("events/header_page", "header_page")) return errno_text("cannot read events/header_page");
    for (const Event& e : kEvents) {
        const std::string f = std::string("events/") + e.system + "/" + e.name + "/format";
        if (!keep(f, recorded::file_of("", e).substr(1))) return errno_text(("cannot read " + f).c_str());
    }
    files_.emplace_back("machine", "long " + std::to_string(sizeof(long)) + "\npage " +
                                       std::to_string(sysconf(_SC_PAGESIZE)) + "\n");
    return "";
}

std::string Recorder::open_cpus() {
    tracefs_instance* i = as_instance(instance_);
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
        cpus_.push_back({static_cast<int>(cpu), fd, pipe, c, {}});
    }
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
    if (drains_) tell_drain(Drain::running);
    return "";
}

// Each pass holds the mutex: once tell_drain has taken it to stop the
// drain, no pass reads a buffer until the next run.
void Recorder::drain() {
    std::unique_lock<std::mutex> lock(drain_mutex_);
    for (;;) {
        drain_told_.wait(lock, [this] { return drain_ != Drain::idle; });
        if (drain_ == Drain::quit) return;
        bool any = false;
        for (Cpu& cpu : cpus_) {
            tracefs_cpu* c = static_cast<tracefs_cpu*>(cpu.buffer);
            any = read_pages(c, serveur_tracefs_cpu_size(c), false, cpu.pages) || any;
        }
        if (!any) (void)drain_told_.wait_for(lock, kDrainRest, [this] { return drain_ != Drain::running; });
    }
}

void Recorder::tell_drain(Drain what) {
    if (!draining_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(drain_mutex_);
        if (drain_ == Drain::quit) return;
        drain_ = what;
    }
    drain_told_.notify_all();
    if (what == Drain::quit) draining_.join();
}

void Recorder::stop() {
    if (instance_ == nullptr) return;
    if (held_ >= 0) (void)!write(held_, "0", 1);
    // Tracing off first: the drain's last pass finds the buffers still.
    tell_drain(Drain::idle);
}

void Recorder::events_off() {
    if (instance_ == nullptr || !events_on_) return;
    stop();
    // All of the instance's events in one write, all of them its own.
    (void)serveur_tracefs_write(as_instance(instance_), "events/enable", "0");
    events_on_ = false;
}

// The record's directory is made here, so that every file written in it is
// new: one already there would be another's.
std::string Recorder::save(const std::string& dir) {
    if (instance_ == nullptr) return "no tracing instance";
    stop();
    if (mkdir(dir.c_str(), 0777) == -1) return errno_text(dir.c_str());
    for (const auto& [file, text] : files_) {
        std::string path = dir;
        if (!files::write_new(path.append("/").append(file), text)) return errno_text(("cannot write in " + dir).c_str());
    }
    for (Cpu& cpu : cpus_) {
        std::string why = save_cpu(cpu, dir);
        if (!why.empty()) return why;
    }
    unread_ = false;
    return "";
}

// "cpuN.stats" always; "cpuN.raw" and "cpuN.page" where the CPU saw the run.
std::string Recorder::save_cpu(Cpu& cpu, const std::string& dir) const {
    const std::string stem = dir + "/cpu" + std::to_string(cpu.number);
    char stats[4096];
    const ssize_t n = pread(cpu.stats, stats, sizeof stats, 0);
    if (n <= 0) return errno_text(("cannot read the statistics of CPU " + std::to_string(cpu.number)).c_str());
    const std::string cannot = "cannot write in " + dir;
    if (!files::write_new(stem + ".stats", std::string(stats, static_cast<std::size_t>(n)))) {
        return errno_text(cannot.c_str());
    }
    tracefs_cpu* c = static_cast<tracefs_cpu*>(cpu.buffer);
    const int page = serveur_tracefs_cpu_size(c);
    std::string pages;
    pages.swap(cpu.pages);
    (void)read_pages(c, page, true, pages);
    if (pages.empty()) return "";  // nothing of the run on this CPU
    if (!files::write_new(stem + ".raw", pages) || !files::write_new(stem + ".page", std::to_string(page))) {
        return errno_text(cannot.c_str());
    }
    return "";
}

void Recorder::remove() {
    if (removing_.joinable()) removing_.join();
    remove_now();
    tell_drain(Drain::quit);
}

void Recorder::remove_meanwhile() {
    if (instance_ == nullptr || removing_.joinable()) return;
    stop();
    removing_ = without_signals([this] { remove_now(); });
    if (!removing_.joinable()) remove_now();
}

void Recorder::remove_now() {
    tell_drain(Drain::quit);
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
    recording::remove_attr_probe(name_);
}

#endif

}  // namespace kernel
}  // namespace trace
