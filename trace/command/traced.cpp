// The traced run of traced.h: the session runs it under the recorder
// chosen, the recorder's reader turns the record into events, and the
// model is built from them. Files go through the base's file operations.
#include "command/traced.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "base/files.h"
#include "base/programs.h"
#include "command/tool.h"
#include "model/events.h"
#include "model/model.h"
#include "command/session.h"
#include "record/kernel.h"
#include "record/strace_reader.h"

namespace trace {
namespace tool {

namespace {

// The run under strace, its record read back.
std::string strace_into(const Options& o, const std::string& strace, const std::string& dir, Trace& t, Model& m,
                        Outcome& out) {
    out = traced_run(o.setup, strace, self_path(), dir);
    if (!out.ran) return no_namespaces(out.why);
    std::istringstream in(files::read(dir + "/run.strace"));
    t = read(in);
    m = build(t);
    return "";
}

}  // namespace

std::string trace_into(const Options& o, const Choice& c, const std::string& strace, const std::string& dir,
                       Trace& t, Model& m, Outcome& out, kernel::Recorder& recorder) {
    if (!c.kernel) return strace_into(o, strace, dir, t, m, out);
    out = kernel_run(o.setup, recorder, self_path(), dir);
    // A single run saved, its instance goes while the record is read too.
    if (o.runs == 0) recorder.remove_meanwhile();
    if (!out.ran) {
        // A refusal of the namespaces, or of the recorder once they were made.
        return out.by_recorder ? "the kernel recorder: " + out.why : no_namespaces(out.why);
    }
    std::string text;
    const std::string unread = kernel::read(dir + "/run.raw", files::read(dir + "/run.out"), t, text);
    if (!unread.empty()) return "the kernel's record cannot be read: " + unread;
    if (!files::write_new(dir + "/run.events", text)) return dir + "/run.events: " + std::strerror(errno);
    m = build(t);
    return "";
}

std::string traced_nothing(const std::string& dir) {
    const std::string err = trimmed(files::read(dir + "/strace.err"));
    return "strace traced nothing" + (err.empty() ? std::string() : ": " + err);
}

std::string not_serveurs(const Options& o, const Narrated& said) {
    const char* missing = "Tolvisse's";
    if (!said.producer) missing = said.consumer ? "Fervane's" : "Fervane's or Tolvisse's";
    std::string s = std::string("the run ended by itself without a word of ") + missing +
                    " narration: not serveur's programs";
    for (const std::string& p : strangers(o.setup.scenario, said)) {
        const std::string f = o.setup.programs + "/" + p;
        const std::string v = version_of(f);
        s.append("\nserveur-trace: ").append(f).append(": not serveur's ").append(p).append("? asked --version, it says");
        s += v.empty() ? std::string(" nothing") : ": " + v;
    }
    return s;
}

}  // namespace tool
}  // namespace trace
