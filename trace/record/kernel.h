// The kernel's own record of a run: the queue calls' syscall tracepoints and
// the scheduler's events, in a tracing instance of this tool's own, read from
// the raw ring buffer through libtracefs and libtraceevent.
//
// A run is recorded in three steps: `Recorder::open` makes the instance
// (tracing off), `Recorder::start` gives it the pid of the run's first process
// and turns tracing on, `Recorder::save` stops it and writes the raw per-CPU
// buffers with the event formats they need into a directory, which `read`
// turns into the common list of what happened (events.h) and the text of
// run.events. One instance serves all the runs of a tool, started and saved
// once each, and is removed at every end.
//
// The recording is kernel_recorder.cpp (the Recorder) and kernel_tracefs.cpp
// (what surrounds its instance: whether it can run, stale instances and
// probes); the reading is kernel_reader.cpp (a record's files) and
// kernel_decoder.cpp (its events); kernel_events.h is what both agree on.
#ifndef TRACE_KERNEL_H
#define TRACE_KERNEL_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/events.h"

namespace trace {
namespace kernel {

// Whether this tool was built with the kernel recorder (libtracefs and
// libtraceevent found).
bool built();

// The libraries it was built with: "libtracefs 1.6.4, libtraceevent 1.7.1".
std::string libraries();

// What keeps the kernel recorder from running here, in words ("" when
// nothing does): no tracing file system or no right to use it, or an event
// the kernel lacks. It runs in any PID namespace (see Recorder::open).
// Mounts the tracing file system where
// it is not mounted, as libtracefs does, but in a mount namespace of this
// process's own, which it moves to first: the machine's mounts stay as they
// were.
std::string unavailable();

// When process `pid` (of this process's PID namespace) started, in clock
// ticks since boot (/proc/PID/stat's 22nd field); "" when there is no such
// process or it is a zombie, which runs no more. With the pid, it names one
// process for good, whatever pids are reused later.
std::string started(pid_t pid);

// A tracing instance named "serveur-trace-PID-START": the pid of the process
// that made it and when that process started (in clock ticks since boot), so
// that an instance whose maker no longer runs is known as such for good.
// Outside the initial PID namespace, "serveur-trace-NS-PID-START": NS is
// the number of the maker's PID namespace, in which PID is its pid.
class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Removes instances left by processes that no longer run (or are
    // zombies), and the event probes of those instances, among those it
    // can judge: named by pids of its own PID namespace;
    // makes this one with tracing off, small ring buffers, the `mono`
    // clock, `event-fork`, its event filter on this process by the pid the
    // kernel gives it (learnt from a mark in the instance: the machine's,
    // in whatever PID namespace this process runs), and all the
    // run's events enabled, the syscalls' too, with the event probe that
    // reads the creating opens' attributes where the kernel has event
    // probes; holds it open, so that no other process can remove it.
    // Returns "" or what failed.
    std::string open();

    // Clears what an earlier run left unread, then turns tracing on (the
    // events are on from open to remove) and reads the ring buffers out as
    // they fill, on a thread of its own until the run stops, so that their
    // small size holds a run of any length; for the run whose first process
    // is `pid` (of this process's PID namespace): a child of this process,
    // which the event filter has through event-fork, by the machine's pid,
    // as every pid of the record is; `pid` itself is not given to the
    // kernel. Call before that process starts anything. Returns "" or what
    // failed.
    std::string start(pid_t pid);

    // Turns tracing off and ends the reading of start (also done by save
    // and remove); the events stay enabled for the next run.
    void stop();

    // Stops and writes into `dir` (made here) the raw per-CPU buffers, the
    // buffers' statistics and the event formats. Returns "" or what failed.
    std::string save(const std::string& dir);

    // Removes the instance (also done on destruction); safe to call twice.
    // Waits for a removal begun by remove_meanwhile.
    void remove();

    // Begins removing the instance on a thread of its own, with signals
    // blocked there, while the caller goes on (reads the record, draws);
    // remove() or the destructor waits for it. Removing takes the kernel
    // two waits for its probes, a quarter of a second on a busy machine.
    void remove_meanwhile();

    // "serveur-trace-1234-5678", "" before open.
    const std::string& name() const { return name_; }

    // This process's pid as the kernel records it (in the initial PID
    // namespace), learnt by open from its instance; -1 before.
    pid_t pid() const { return pid_; }
    // What open had to give up, where it made the instance all the same
    // ("ring buffers of 192 KB a CPU, not 2048 KB (...)"), or "".
    const std::string& note() const { return note_; }

private:
    void remove_now();
    // Turns tracing and every event of the instance off.
    void events_off();
    std::string name_;
    pid_t pid_ = -1;
    std::string note_;
    std::thread removing_;
    void* instance_ = nullptr;  // struct tracefs_instance
    int held_ = -1;             // its tracing_on, open while it is there
    bool unread_ = false;       // a run started and not read out whole
    bool events_on_ = false;    // the run's events enabled (maybe partly)
    // The thread that reads the buffers out while a run goes (drain), made
    // before the event filter takes this process, so that the filter does
    // not take it: what it tells it to do, under its mutex.
    enum class Drain : unsigned char { idle, running, quit };
    std::thread draining_;
    std::mutex drain_mutex_;
    std::condition_variable drain_told_;
    Drain drain_ = Drain::idle;
    bool drains_ = true;        // false: the buffers are read once the run ends
    // Kept open from open() to remove(), for the runs.
    struct Cpu {
        int number;
        int stats;     // per_cpu/cpuN/stats
        int pipe;      // per_cpu/cpuN/trace_pipe_raw
        void* buffer;  // struct tracefs_cpu, reading it
        std::string pages;  // its pages read out while the run went
    };
    std::vector<Cpu> cpus_;
    std::vector<std::pair<std::string, std::string>> files_;  // the formats, by file name in a record

    // The steps of open(), each "" or what failed: makes the instance
    // `own`, new; holds it and sets it up (tracing off, buffers, clock,
    // event-fork); keeps the formats of its events; opens each CPU's
    // statistics and ring buffer.
    std::string make(const std::string& own);
    std::string set_up();
    // Sizes the ring buffers (see kBufferKb), smaller where the memory
    // cannot be had, with a note.
    std::string size_buffers();
    std::string keep_formats();
    std::string open_cpus();
    // Learns this process's pid from a mark in the instance and sets the
    // event filter on it.
    std::string filter_self();
    // Keeps the instance's file `from` as the record's file `to`; false,
    // with errno set, where it cannot be read.
    bool keep(const std::string& from, const std::string& to);
    // The draining thread: reads every CPU's pages out while told to run,
    // and rests between passes that find nothing; tell_drain tells it what
    // to do (and, once it is told to quit, waits for it to end).
    void drain();
    void tell_drain(Drain what);
    // Writes CPU `cpu`'s statistics and raw pages into the record `dir`.
    std::string save_cpu(Cpu& cpu, const std::string& dir) const;
};

// Reads a record that `Recorder::save` wrote in `dir`: fills `t` with what
// happened and `text` with run.events (one event a line: time in ns, CPU,
// pid, program, event, fields). `narration` is what the programs printed
// (run.out): each call gets the text its program told, and a send whose
// tracepoint carries no bytes (before Linux 7) takes that text as its
// record's. Returns "" or why it could not be read.
std::string read(const std::string& dir, const std::string& narration, Trace& t, std::string& text);

// How sched_switch left its previous task, from the event as the kernel's
// own format prints it (libtraceevent's "... prev_state=R+ ==> ..."): 'R'
// when still runnable, 'D' when in an uninterruptible sleep, 'S' for any
// other sleep. The format prints "R" for a task switched out running and
// adds "+" for one preempted, whatever other bits the state holds and
// whichever bit the kernel uses for it (TASK_REPORT_MAX, 0x100 or 0x80).
// '?' when the text shows no prev_state.
char switched_out(const std::string& printed);

// Instances made by this tool that are still there (for the tests).
std::vector<std::string> instances();

}  // namespace kernel
}  // namespace trace

#endif
