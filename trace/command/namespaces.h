// The namespaces of a run, for the session's own units (not the tests'):
// a child that enters new IPC, PID and mount namespaces and starts the
// run's first process there, the one line that first process tells the
// tool, the time limit it hears of by an alarm, and the namespace's
// processes as its own /proc lists them. Uses the session's header and the
// base.
#ifndef TRACE_COMMAND_NAMESPACES_H
#define TRACE_COMMAND_NAMESPACES_H

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command/session.h"

namespace trace {
namespace session {

// The run's first process (the namespace's init) hears of the time limit
// through this flag.
extern volatile std::sig_atomic_t alarm_rang;

// Extra time the tool gives a run past its limit before it kills the
// namespace from outside: the run's own first process kills what it traced
// first, so that strace can write the end of its trace.
constexpr int kGraceS = 5;

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t now_ns();

// Sends one line to the tool outside the namespaces.
void tell(int fd, const std::string& line);

// Tells the tool the run is refused, and why; then _exits.
[[noreturn]] void refuse(int fd, const std::string& why);

// Rings alarm_rang in `seconds`, interrupting the wait then in progress.
void arm(int seconds);

// The processes of the namespace but its first, from its own /proc;
// false when /proc cannot be read.
bool others(std::vector<pid_t>& pids);

// Runs `first` as the first process of new IPC, PID and mount namespaces,
// from a child that enters them, and reads what it tells. Kills the whole
// namespace if it overruns its limit by kGraceS or the tool is interrupted.
// `ready` is given the child's pid before the child does anything: it waits
// for that to return "" (else it is killed and the run refused with the
// text returned). `first` is called in the forked first process: it only
// execs or _exits.
Outcome in_namespaces(const Setup& s, std::string& told, const std::function<void(int)>& first,
                      const std::function<std::string(pid_t)>& ready);

}  // namespace session
}  // namespace trace

#endif
