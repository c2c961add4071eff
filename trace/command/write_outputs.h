// A single traced run and its outputs: the run recorded in a scratch
// directory beside the output, the summary, run.json and the picture (drawn
// by gnuplot) written there, and the directory given the output's name once
// they are whole. Uses the traced run, the outputs and the base.
#ifndef TRACE_COMMAND_WRITE_OUTPUTS_H
#define TRACE_COMMAND_WRITE_OUTPUTS_H

#include <string>

#include "command/tool.h"
#include "record/kernel.h"

namespace trace {
namespace tool {

// Records one run and writes its outputs into o.output (or
// serveur-trace-NAME, after run_name), which must not exist; `version` is
// serveur's, for the summary. Returns the tool's exit status: 1 for a run cut short or
// whose record lost events.
int traced_once(const Options& o, const Choice& c, kernel::Recorder& recorder, const std::string& strace,
                const std::string& gnuplot, const std::string& version);

}  // namespace tool
}  // namespace trace

#endif
