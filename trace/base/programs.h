// The programs the tool finds and runs beside the ones it traces: its own
// file, a program along PATH, a program run in a directory with its output
// kept, and what a program's words look like without the blanks around
// them. Like files.h, these use nothing but the C library.
#ifndef TRACE_BASE_PROGRAMS_H
#define TRACE_BASE_PROGRAMS_H

#include <string>
#include <vector>

namespace trace {

// The argument vector of an exec call for `words`, which must outlive it.
std::vector<char*> argv_of(std::vector<std::string>& words);

// The file this process runs, from /proc/self/exe, or "".
std::string self_path();

// The number of this process's PID namespace ("4026531836" for the
// machine's initial one), from /proc/self/ns/pid; "0" when it cannot be read.
std::string pid_namespace();

// The directory of `path`: "." for a bare name, "/" for one at the root.
std::string dir_of(const std::string& path);

// The file a program name leads to along PATH, or "".
std::string on_path(const std::string& name);

// Runs a program in `dir`, its standard output and error kept in `log`;
// returns its exit status (128 + the signal that killed it), or -1.
int run_in(const std::string& dir, const std::vector<std::string>& command, std::string& log);

// The first line a program prints (standard output and error), or "".
std::string first_line_of(const std::vector<std::string>& command);

// A program's messages without the blank lines and spaces around them.
std::string trimmed(const std::string& text);

}  // namespace trace

#endif
