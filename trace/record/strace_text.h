// What strace's reader (strace_reader.cpp) and the decoding of a call's
// arguments (strace_text.cpp) share: strace's quoting and numbers, and what
// the model reads of a call. Private to the record stage; uses the event
// list only.
#ifndef TRACE_RECORD_STRACE_TEXT_H
#define TRACE_RECORD_STRACE_TEXT_H

#include <cstddef>
#include <string>

#include "model/events.h"

namespace trace {
namespace strace_text {

// Whether `s` is a run of decimal digits, and not empty.
bool all_digits(const std::string& s);

// Position just past a quoted string that opens at `at` (s[at] == '"'), or npos.
std::size_t skip_string(const std::string& s, std::size_t at);

// What the model reads of a call read whole, out of strace's quoting: a
// send's and a receive's record and priority, an execve's program, an
// open's queue, flags and attributes, an unlink's queue, and the
// descriptors of the queue calls, close, dup, dup2, dup3, fcntl and clone.
void decode(Call& c);

// The calls a signal interrupted (strace shows "= ? ERESTARTSYS", for it
// sees the call end before the signal is handled), as the program saw
// them: where the process next enters the same call, that goes on with the
// first (the kernel restarts it after the handler, or the program asks
// again), and the two are one call from the first's start; where it makes
// another call, or exits, the call failed with EINTR; killed, it never
// returned.
void join_restarted(Trace& t);

}  // namespace strace_text
}  // namespace trace

#endif
