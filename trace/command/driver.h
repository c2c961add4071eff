// The driver of a run, for the session's own units: the first process of
// a traced run's namespaces (which starts strace on the driver, or the
// driver alone, and keeps the time limit) and the starting of the
// scenario's programs, which the driver mode and the sampled run share.
// Uses the session's header.
#ifndef TRACE_COMMAND_DRIVER_H
#define TRACE_COMMAND_DRIVER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "command/session.h"

namespace trace {
namespace session {

// The namespace's first process in a traced run: starts `words` (strace on
// the driver, or the driver alone when the kernel records), its standard
// error on `err_path`, and tells on `fd` how the run ended. With
// `tracer_first`, at the time limit it kills every process but strace
// first, so that strace ends its trace.
[[noreturn]] void first_of_traced(int fd, const Setup& s, std::vector<std::string> words,
                                  const std::string& err_path, bool tracer_first);

// The programs a scenario starts itself, in their order: the launcher
// starts the other two.
std::vector<std::string> start_order(Scenario s);

// Starts a program of the scenario with its output on `out`; -1 if refused.
// With `execed`, waits until the program runs (its exec closes a pipe, or
// it ended) and sets when: the start a record shows, the exec.
pid_t start(const std::string& dir, const std::string& program, int out, std::int64_t* execed = nullptr);

}  // namespace session
}  // namespace trace

#endif
