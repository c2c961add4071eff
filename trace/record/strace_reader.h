// Reading strace's text: the queue calls, program starts and process ends of
// a run traced with `strace -f` and timestamps with their durations (-ttt or
// --timestamps=unix,ns, and -T or --syscall-times=ns). A call that another
// process interrupted (`<unfinished ...>` then `<... name resumed>`) is joined
// into one.
#ifndef TRACE_READER_H
#define TRACE_READER_H

#include <istream>
#include <string>

#include "model/events.h"

namespace trace {

// Reads a whole trace, handing on what the model needs decoded: each send's
// and receive's record text, each execve's program, each creating open's
// capacity.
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
