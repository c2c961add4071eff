// Reading strace's text: the queue calls, program starts and process ends of
// a run traced with `strace -f` and timestamps with their durations (-ttt or
// --timestamps=unix,ns, and -T or --syscall-times=ns). A call that another
// process interrupted (`<unfinished ...>` then `<... name resumed>`) is joined
// into one.
#ifndef TRACE_READER_H
#define TRACE_READER_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace trace {

// A system call as the trace shows it. Times are in nanoseconds since the
// epoch, as strace gives them (only microseconds with -ttt).
struct Call {
    int pid = 0;
    std::string name;           // "mq_timedsend", "execve"...
    std::int64_t start = 0;     // when strace saw it begin
    std::int64_t end = 0;       // start + its duration; == start when unfinished
    bool finished = false;      // false: the process ended inside it
    bool failed = false;        // returned -1 (or ? with an error)
    long long result = 0;       // the returned value, when it is a number
    std::string error;          // "EEXIST", when failed
    std::string error_text;     // "File exists"
    std::vector<std::string> args;  // the arguments as strace printed them
    std::size_t line = 0;       // line number in the trace where it began
};

// A process's end as strace reports it ("+++ exited with 0 +++",
// "+++ killed by SIGKILL +++").
struct Exit {
    int pid = 0;
    std::int64_t at = 0;
    bool killed = false;
    int code = 0;               // exit status, or the signal's number when killed
    std::string signal;         // "SIGKILL", when killed
};

struct Trace {
    std::vector<Call> calls;    // in the order they began
    std::vector<Exit> exits;
    std::size_t lines = 0;
    std::vector<std::size_t> unread;  // numbers of lines it could not read
};

// Reads a whole trace.
Trace read(std::istream& in);

// The bytes of a string argument as strace quoted it ("Automobile 3\0..."..., with
// C escapes: \n, \t, \", \\, \ooo octal, \xhh hex), without the quotes; sets
// `truncated` when strace cut it short (a trailing "..."). Returns false when
// `arg` is no quoted string.
bool unquote(const std::string& arg, std::string& bytes, bool& truncated);

// The text of a record: its bytes up to the first NUL.
std::string text_of(const std::string& bytes);

}  // namespace trace

#endif
