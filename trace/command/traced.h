// One traced run recorded into a directory, by strace or the kernel, and
// read back into its model; and the refusals of a traced run that shows
// nothing or whose programs are not serveur's. For the single run and the
// repeated runs alike; uses the session, the recorders and the model.
#ifndef TRACE_COMMAND_TRACED_H
#define TRACE_COMMAND_TRACED_H

#include <string>

#include "command/session.h"
#include "command/tool.h"
#include "model/events.h"
#include "model/model.h"
#include "record/kernel.h"

namespace trace {
namespace tool {

// One traced run in `dir`, read back into its model: "", or why it could
// not be made or read. With the kernel, in `recorder`'s instance, open and
// reused run after run; the caller removes it.
std::string trace_into(const Options& o, const Choice& c, const std::string& strace, const std::string& dir,
                       Trace& t, Model& m, Outcome& out, kernel::Recorder& recorder);

// Why a traced run in `dir` shows nothing: strace's own words.
std::string traced_nothing(const std::string& dir);

// Where a run that ended by itself did not narrate as serveur's programs
// do, what it lacked and what each program it blames says of its version.
std::string not_serveurs(const Options& o, const Narrated& said);

}  // namespace tool
}  // namespace trace

#endif
