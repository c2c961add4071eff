// The scratch directory of scratch.h: made with mkdtemp, named after the
// tool's process, and those that killed tools left removed.
#include "command/scratch.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/programs.h"
#include "record/kernel.h"

namespace trace {
namespace tool {

namespace {

// Whether `name`, past `prefix`, is "PID-START.XXXXXX", both numbers whole:
// `dash` and `dot` are where they end.
bool scratch_named(const std::string& name, std::size_t from, std::size_t& dash, std::size_t& dot) {
    // Both searches start at `from`, past the prefix, so dashes or dots inside the stem cannot be
    // taken for the separators.
    dash = name.find('-', from);
    dot = name.find('.', from);
    // The first non-digit from `begin` has to be `end` itself, which rejects an empty number, a
    // stray character and a separator that was not found.
    const auto digits = [&name](std::size_t begin, std::size_t end) {
        return end != std::string::npos && end > begin && name.find_first_not_of("0123456789", begin) == end;
    };
    // The 7 is the dot plus the six characters mkdtemp fills in. With the prefix ".run-40-" (8
    // long), ".run-40-812-5567.Ab3dEf" gives dash 11, dot 16 and size 23, so it matches.
    return dash != std::string::npos && dot != std::string::npos && dash < dot && digits(from, dash) &&
           digits(dash + 1, dot) && name.size() == dot + 7;
}

}  // namespace

bool Scratch::make(const std::string& near, const std::string& stem) {
    const std::string ns = pid_namespace();
    remove_stale(near, stem, ns);
    std::string pattern = near + "/." + stem + "-" + ns + "-" + std::to_string(getpid()) + "-" +
                          trace::kernel::started(getpid()) + ".XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy; that copy
    // then holds the real name.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return false;
    path_ = buf.data();
    return true;
}

Scratch::~Scratch() { trace::files::remove_tree(path_); }

void Scratch::remove_stale(const std::string& near, const std::string& stem, const std::string& ns) {
    const std::string prefix = "." + stem + "-" + ns + "-";
    std::vector<std::string> names;
    std::vector<std::string> stale;
    if (!trace::files::names(near, names)) return;
    for (const std::string& name : names) {
        if (ns == "0" || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::size_t dash = 0;
        std::size_t dot = 0;
        if (!scratch_named(name, prefix.size(), dash, dot)) continue;
        // strtol stops at the dash that scratch_named has just checked for.
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // A live pid alone proves nothing, since pids are reused: the start recorded in the name
        // must match too for the directory to stay.
        if (trace::kernel::started(static_cast<pid_t>(pid)) != name.substr(dash + 1, dot - dash - 1)) {
            std::string entry = near;
            stale.push_back(entry.append("/").append(name));
        }
    }
    for (const std::string& dir : stale) trace::files::remove_tree(dir);
}

}  // namespace tool
}  // namespace trace
