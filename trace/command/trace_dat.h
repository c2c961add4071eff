// run.dat: the kernel's record of a run in trace-cmd's own file, for
// `trace-cmd report` and KernelShark, made by `trace-cmd restore` from the
// record's directory (run.raw/) alone: its event formats and per-CPU ring
// buffers, with the run's pids named as run.events names them. Runs
// trace-cmd as a program; uses the base's files and programs.
#ifndef TRACE_COMMAND_TRACE_DAT_H
#define TRACE_COMMAND_TRACE_DAT_H

#include <string>

namespace trace {
namespace tool {

// Why there is no run.dat where trace-cmd is not on PATH.
extern const char* const kNoTraceCmd;

// The run's pids with their names, as the kernel's saved_cmdlines gives
// them ("860 Fervane\n"), from the text of run.events: each pid with the
// last name it had there (the program it ran last), in the order of pids;
// none for a pid run.events could not name ("?").
std::string cmdlines(const std::string& events);

// Writes the new file `dat` from the record `raw` (a directory that
// kernel::Recorder::save wrote) and the text of its run.events, with
// trace-cmd found along PATH, through a directory `dat`.parts made and
// removed here. trace-cmd reads the formats from a copy laid out as a
// tracing directory, never the machine's; it writes nothing but those
// files. Call it where a tracing file system is mounted, or in a mount
// namespace of one's own: libtracefs mounts one where it finds none.
// Returns "" or why there is no run.dat, of which nothing is then left.
std::string write_trace_dat(const std::string& raw, const std::string& events, const std::string& dat);

}  // namespace tool
}  // namespace trace

#endif
