// What the kernel recorder's two halves agree on: the events a run is
// recorded with, and the names of the files a saved record holds them in.
// The recording (kernel_recorder.cpp, kernel_tracefs.cpp) writes a record
// by these, the reading (kernel_reader.cpp, kernel_decoder.cpp) reads it by
// them; the reading also finds the mark the recording writes to learn its own
// pid. Uses nothing but the standard library.
#ifndef TRACE_RECORD_KERNEL_EVENTS_H
#define TRACE_RECORD_KERNEL_EVENTS_H

#include <string>
#include <vector>

namespace trace {
namespace kernel {
namespace recorded {

// The run's events: the queue calls' entries and exits (and the exit
// group's, for the exit status), the scheduler's, the signals sent, the
// launcher's waits and the descriptor calls.
struct Event {
    const char* system;
    const char* name;
    bool newer = false;  // records saved before it was recorded lack its format
};
inline constexpr Event kEvents[] = {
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
    // The descriptor calls, by which the queue of each call is followed.
    {"syscalls", "sys_enter_close", true},     {"syscalls", "sys_exit_close", true},
    {"syscalls", "sys_enter_dup", true},       {"syscalls", "sys_exit_dup", true},
    {"syscalls", "sys_enter_dup2", true},      {"syscalls", "sys_exit_dup2", true},
    {"syscalls", "sys_enter_dup3", true},      {"syscalls", "sys_exit_dup3", true},
    {"syscalls", "sys_enter_fcntl", true},     {"syscalls", "sys_exit_fcntl", true},
};

// Whether a system call's entry and exit are read as a call of the event
// list: the queue calls, the waits and the descriptor calls.
inline bool read_as_call(const std::string& call) {
    return call.compare(0, 3, "mq_") == 0 || call == "wait4" || call == "close" || call == "dup" || call == "dup2" ||
           call == "dup3" || call == "fcntl";
}

// The event probe that reads a creating open's attributes (kernel_tracefs.h
// says how it is made), and the file its format is saved in.
inline constexpr const char* kAttrEvent = "mq_attr";
inline constexpr const char* kAttrFormat = "probe.mq_attr.format";

// The file of a record in `dir` that holds event `e`'s format
// ("DIR/syscalls.sys_enter_mq_open.format").
inline std::string file_of(const std::string& dir, const Event& e) {
    return dir + "/" + e.system + "." + e.name + ".format";
}

// One CPU's ring buffer as read out of an instance: whole sub-buffers of
// `page` bytes each.
struct Pages {
    std::string raw;
    int page = 0;
};

// The pid the kernel recorded for the writer of `mark` into an instance's
// trace_marker: the common_pid of the ftrace print event that holds it, in
// `cpus`, read with the instance's `header_page` and the print event's
// `format` (this machine's). It is the writer's pid in the initial PID
// namespace, whichever namespace it runs in. -1 where no event holds it.
int writer_of(const std::string& mark, const std::string& header_page, const std::string& format,
              const std::vector<Pages>& cpus);

}  // namespace recorded
}  // namespace kernel
}  // namespace trace

#endif
