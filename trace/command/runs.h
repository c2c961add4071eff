// The repeated runs of --runs N: one after the other, untraced (sampled)
// or each traced, and how they spread, printed. Uses the session, the
// traced run and the model.
#ifndef TRACE_COMMAND_RUNS_H
#define TRACE_COMMAND_RUNS_H

#include <string>

#include "command/tool.h"
#include "record/kernel.h"

namespace trace {
namespace tool {

// The runs one after the other, and how they spread. When they stop early
// (a run cut short by the time limit, an interruption, a refusal), what the
// runs done showed is printed all the same, followed by why they stopped.
// Returns the tool's exit status.
int repeated(const Options& o, const Choice& c, kernel::Recorder& recorder, const std::string& strace);

}  // namespace tool
}  // namespace trace

#endif
