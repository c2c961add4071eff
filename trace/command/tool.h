// What the command's own units share: the options as the command line gave
// them, the recorder chosen for the run, the tool's exit statuses and the
// way it reports a refusal. For main.cpp and the units that run and write
// for it; uses the session's header.
#ifndef TRACE_COMMAND_TOOL_H
#define TRACE_COMMAND_TOOL_H

#include <string>

#include "command/session.h"

namespace trace {
namespace tool {

constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kInterrupted = 130;

struct Options {
    Setup setup;
    std::string recorder = "auto";
    std::string output;  // "": not given
    long runs = 0;
    bool traced = false;
    std::string scenario_option;  // the first of --scenario, --delay and --programs given; "": none
};

// Which recorder makes the run, and why.
struct Choice {
    bool kernel = false;
    std::string why;  // for auto: why this one
};

// Prints why the tool refuses on standard error; returns kRefused.
int refused(const std::string& why);

// Stopped by a signal: the run is killed and nothing is written; returns
// kInterrupted.
int stopped_by_signal();

// Standard output written out, or a failure: a summary that cannot be
// printed is not a success.
int flushed(int status);

// Why the namespaces were refused, and what to do where the answer is known.
std::string no_namespaces(const std::string& why);

}  // namespace tool
}  // namespace trace

#endif
