// What happened in a run, as either recorder gives it: the queue calls (and
// the program starts) with their process, times, result and record, the
// processes' ends, and, from the kernel's record, the wake-ups and the CPU
// switches. The model, the summary, run.json and run.svg read only this.
#ifndef TRACE_EVENTS_H
#define TRACE_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trace {

// A system call. Times are in nanoseconds: since the epoch with strace
// (only microseconds with -ttt), on the kernel's monotonic clock otherwise.
struct Call {
    std::int64_t start = 0;     // when it began
    std::int64_t end = 0;       // when it returned; == start when unfinished
    // Interrupted by a signal and entered again after its handler (one call
    // from its first entry): when it last went on; 0 where it never did.
    std::int64_t resumed = 0;
    long long result = 0;       // the returned value, when it is a number
    long message_size = 0;      // mq_open with O_CREAT: the message size asked, 0 when not shown
    std::size_t line = 0;       // line number in the record where it began
    std::vector<std::string> args;  // the arguments as the recorder showed them
    std::string name;           // "mq_timedsend", "execve"...
    std::string error;          // "EEXIST", when failed
    std::string error_text;     // "File exists"
    std::string record;         // with has_record: the record's text, up to its first NUL
    std::string program;        // execve: the file name of the program it started
    std::string queue;          // mq_open: the queue's name, "" when the recorder does not show it
    std::string told;           // with has_told: the text it told, from its narration (kernel recorder)
    int pid = 0;
    int capacity = 0;           // mq_open with O_CREAT: the capacity asked, 0 when not shown
    unsigned priority = 0;      // a send's record's priority (a receive's, where strace shows it)
    // The descriptor a call is on: a send's, a receive's, mq_getsetattr's,
    // mq_notify's, close's, and the one dup, dup2, dup3 and fcntl copy or
    // change; -1 where the recorder does not show it.
    int fd = -1;
    int new_fd = -1;            // dup2, dup3: the descriptor asked for (dup and fcntl give theirs as the result)
    int fcntl_cmd = -1;         // fcntl: the command's number (F_DUPFD, F_SETFD...)
    int set_flags = -1;         // mq_getsetattr: the mq_flags it set (O_NONBLOCK or 0), -1 for none or not shown
    int cpu = -1;               // the CPU it began on, where the recorder tells
    bool finished = false;      // false: the process ended inside it
    bool failed = false;        // returned -1 (or ? with an error)
    bool has_record = false;    // a send or a receive whose record's text is known
    bool creates = false;       // mq_open with O_CREAT
    bool exclusive = false;     // mq_open with O_EXCL too: where it succeeded, it made the queue
    bool attributes = false;    // mq_open: the kernel's record gave its attributes
    bool record_cut = false;    // the record's text is its first bytes only (no NUL among them)
    bool has_told = false;      // a send or receive whose program told the record's text
    // dup3 with O_CLOEXEC, fcntl F_DUPFD_CLOEXEC: the copy closes on exec;
    // fcntl F_SETFD: the flag it sets.
    bool cloexec = false;
    bool nonblocking = false;   // mq_open with O_NONBLOCK
    bool shares_files = false;  // a clone with CLONE_FILES: the child shares its parent's descriptors
};

// A process's end ("+++ exited with 0 +++", "+++ killed by SIGKILL +++").
struct Exit {
    int pid = 0;
    std::int64_t at = 0;
    bool killed = false;
    int code = 0;               // exit status, or the signal's number when killed
    std::string signal;         // "SIGKILL", when killed
};

// The scheduler making a process runnable (sched_waking), from `by`'s
// context (the process running then, 0 for none of the run).
struct Wake {
    std::int64_t at = 0;
    int pid = 0;                // woken
    int by = 0;                 // the waker
    int cpu = 0;                // where the wake was made
    int target_cpu = 0;         // where the woken process is to run
};

// A CPU switching from one process to another (sched_switch). `prev_state`
// is 'R' when `prev` stays runnable (preempted), 'S' or 'D' when it sleeps.
struct Switch {
    std::int64_t at = 0;
    int cpu = 0;
    int prev = 0;
    char prev_state = 'R';
    int next = 0;
};

enum class RecordedBy : std::uint8_t { strace, kernel };

struct Trace {
    RecordedBy recorder = RecordedBy::strace;
    std::vector<Call> calls;    // in the order they began
    std::vector<Exit> exits;
    std::vector<Wake> wakes;        // kernel only, in time order
    std::vector<Switch> switches;   // kernel only, in time order
    long lost = 0;              // events the kernel lost or overwrote
    std::size_t lines = 0;
    std::vector<std::size_t> unread;  // numbers of lines it could not read
    // Whether the sends' records carry their bytes (strace; the kernel's
    // sys_enter_mq_timedsend from Linux 7.0 on). Where they do not, the
    // texts come from the programs' narration. The kernel recorder matches
    // sends with receives in the queue's order either way.
    bool bytes_read = true;
    // Whether the creating opens show the capacity they asked (strace; the
    // kernel's record where its event probe on sys_enter_mq_open was made).
    bool attributes_read = true;
};

}  // namespace trace

#endif
