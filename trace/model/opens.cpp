// The exclusive creates that find their queue made, which a whole run
// expects to fail. Uses the event list only.
#include <fcntl.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "model/events.h"
#include "model/model.h"
#include "model/steps.h"

namespace trace {
namespace steps {

namespace {

// An open's queue name as the recorder shows it: strace's first argument
// ("\"serveur\""), the kernel's name where its tracepoint gives the string,
// else the name's address, which is the same for the same name of a program.
std::string open_name(const Trace& t, const Call& c) {
    if (t.recorder == RecordedBy::strace) return c.args.empty() ? "" : c.args[0];
    const std::string name = kernel_arg(c, "name");
    return name.empty() ? kernel_arg(c, "u_name") : name;
}

bool exclusive_create(const Trace& t, const Call& c) {
    if (!c.creates) return false;
    if (t.recorder == RecordedBy::strace) return c.args.size() >= 2 && c.args[1].find("O_EXCL") != std::string::npos;
    const std::string flags = kernel_arg(c, "oflag");
    return !flags.empty() && (std::strtol(flags.c_str(), nullptr, 10) & O_EXCL) != 0;
}

}  // namespace

// The exclusive create that finds the queue made, then the same process's
// next queue call opens the same name: the second program to the queue.
void note_expected(const Trace& t, Model& m) {
    m.expected.assign(t.calls.size(), false);
    for (std::size_t k = 0; k < m.queue_calls.size(); ++k) {
        const Call& c = t.calls[m.queue_calls[k]];
        if (c.name != "mq_open" || !c.failed || c.error != "EEXIST" || !exclusive_create(t, c)) continue;
        const std::string name = open_name(t, c);
        for (std::size_t j = k + 1; j < m.queue_calls.size(); ++j) {
            const Call& next = t.calls[m.queue_calls[j]];
            if (next.pid != c.pid) continue;
            m.expected[m.queue_calls[k]] = next.name == "mq_open" && !name.empty() && open_name(t, next) == name;
            break;
        }
    }
}

}  // namespace steps
}  // namespace trace
