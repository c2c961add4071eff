// The kernel's own record of a run: the queue calls' syscall tracepoints and
// the scheduler's events, in a tracing instance of this tool's own, read from
// the raw ring buffer through libtracefs and libtraceevent.
//
// A run is recorded in three steps: `Recorder::open` makes the instance
// (tracing off), `Recorder::start` gives it the pid of the run's first process
// and turns tracing on, `Recorder::save` stops it and writes the raw per-CPU
// buffers with the event formats they need into a directory, which `read`
// turns into the common list of what happened (events.h) and the text of
// run.events. The instance is removed at every end.
#ifndef TRACE_KERNEL_H
#define TRACE_KERNEL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "events.h"

namespace trace {
namespace kernel {

// Whether this tool was built with the kernel recorder (libtracefs and
// libtraceevent found).
bool built();

// The libraries it was built with: "libtracefs 1.6.4, libtraceevent 1.7.1".
std::string libraries();

// What keeps the kernel recorder from running here, in words ("" when
// nothing does): no tracing file system or no right to use it, an event the
// kernel lacks, or a PID namespace other than the initial one (set_event_pid
// takes the initial namespace's pids). Mounts the tracing file system where
// it is not mounted, as libtracefs does.
std::string unavailable();

// A tracing instance named "serveur-trace-PID-START": the pid of the process
// that made it and when that process started (in clock ticks since boot), so
// that an instance whose maker no longer runs is known as such for good.
class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Refused outside the initial PID namespace. Removes instances left by
    // processes that no longer run,
    // makes this one with tracing off, the `mono` clock, `event-fork`, and
    // the run's events enabled, with the event probe that reads the
    // creating opens' attributes where the kernel has event probes (and
    // stale ones removed too). Returns "" or what failed.
    std::string open();

    // Filters the events to `pid` (a pid of the initial PID namespace) and
    // its descendants, then turns tracing on. Call before that process starts
    // anything. Returns "" or what failed.
    std::string start(pid_t pid);

    // Turns tracing off and writes into `dir` (made here) the raw per-CPU
    // buffers, the buffers' statistics and the event formats. Returns "" or
    // what failed.
    std::string save(const std::string& dir);

    // Removes the instance (also done on destruction); safe to call twice.
    void remove();

    // "serveur-trace-1234-5678", "" before open.
    const std::string& name() const { return name_; }

private:
    std::string name_;
    void* instance_ = nullptr;  // struct tracefs_instance
};

// Reads a record that `Recorder::save` wrote in `dir`: fills `t` with what
// happened and `text` with run.events (one event a line: time in ns, CPU,
// pid, program, event, fields). `narration` is what the programs printed
// (run.out): each call gets the text its program told, and a send whose
// tracepoint carries no bytes (before Linux 7) takes that text as its
// record's. Returns "" or why it could not be read.
std::string read(const std::string& dir, const std::string& narration, Trace& t, std::string& text);

// Instances made by this tool that are still there (for the tests).
std::vector<std::string> instances();

}  // namespace kernel
}  // namespace trace

#endif
