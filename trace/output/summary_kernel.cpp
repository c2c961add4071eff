// summary.txt's lines that only the kernel's record gives: who ended each
// wait and from inside which call, how long a woken program waited for a
// CPU, the events against cause and effect, and the record's own faults.
// Uses the model only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/summary_parts.h"

namespace trace {
namespace summary_parts {

namespace {

// Who ended each wait and from inside which call, and how long a woken
// program waited for a CPU.
std::string wakeup_lines(const Trace& t, const Model& m) {
    // ("receive", "woken from inside Fervane's mq_timedsend"): count
    std::map<std::pair<std::string, std::string>, std::size_t> woken;
    std::vector<std::int64_t> latencies;
    std::size_t found = 0;
    std::size_t killed = 0;
    for (const WakeUp& u : m.wakeups) {
        if (u.killed) ++killed;
        if (!u.found || u.killed) continue;
        ++found;
        if (u.ran) latencies.push_back(u.ran_at - u.at);
        const Call& c = t.calls[u.call];
        const std::string how = u.from_call ? "woken from inside " + told_apart(m, u.by) + "'s " + t.calls[u.by_call].name
                                            : "woken by " + told_apart(m, u.by) + " outside a queue call";
        ++woken[{c.name == "mq_timedsend" ? "send" : "receive", how}];
    }
    std::string s = "wake-ups    " + std::to_string(found) + " of " + plural(m.wakeups.size(), "blocked call", "blocked calls") +
                    " ended by a wake-up";
    std::string sep = ": ";
    for (const auto& [what, n] : woken) {
        s += sep + plural(n, what.first.c_str(), (what.first + "s").c_str()) + " " + what.second;
        sep = ", ";
    }
    if (killed > 0) s += "; " + std::to_string(killed) + " never returned: the process was killed in it";
    s += "\n";
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        s += "wake to run " + us(latencies[latencies.size() / 2]) + " median, " + us(latencies.back()) +
             " largest (from the wake to running on a CPU again)\n";
    }
    return s;
}

// Each program's time runnable, waiting for a CPU.
std::string runnable_lines(const Model& m) {
    std::map<int, std::int64_t> waiting;  // pid: time runnable, not running
    for (const Span& sp : m.spans) {
        if (sp.state == CpuState::runnable) waiting[sp.pid] += sp.to - sp.from;
    }
    std::string s;
    const char* head = "runnable    ";
    for (const Process& p : m.processes) {
        if (p.role != Role::producer && p.role != Role::consumer) continue;
        s += head + p.program + ": " + ms(waiting[p.pid]) + " waiting for a CPU in all\n";
        head = "            ";
    }
    return s;
}

// The events against cause and effect, and the wakes stamped early, which
// are none.
std::string order_line(const Model& m) {
    std::size_t early = 0;
    for (const WakeUp& u : m.wakeups) {
        if (u.found && !u.killed && u.early) ++early;
    }
    std::string s = "order       " + plural(static_cast<std::size_t>(m.out_of_order), "event", "events") +
                    " out of causal order (a receive ended before its send began)";
    if (early > 0) {
        s += "; " + plural(early, "wake", "wakes") +
             " stamped just before the woken program's own switch out, which is no fault";
    }
    return s + "\n";
}

// The kernel's record's own faults: texts cut short, texts that differ,
// events lost.
std::string record_faults(const Trace& t, const Model& m) {
    std::string s;
    std::size_t cut = 0;
    for (const Record& r : m.records) {
        if (t.calls[r.send].record_cut) ++cut;
    }
    if (cut > 0) {
        s += "cut         " + plural(cut, "record's text is", "records' texts are") +
             " cut short: the kernel carried the first bytes only, and no NUL among them\n";
    }
    if (m.mismatches > 0) {
        s += "mismatches  " + plural(static_cast<std::size_t>(m.mismatches), "record", "records") +
             " whose text as the consumer told it differs from the producer's, in the queue's order: not drawn as "
             "matched\n";
    }
    if (m.lost > 0) {
        s += "lost        " + std::to_string(m.lost) +
             " events lost or overwritten in the kernel's ring buffers: the record is not whole\n"
             "gaps        the processes, calls, waits and pauses above are those the record holds: more may "
             "be among the events lost\n";
    }
    return s;
}

}  // namespace

// What only the kernel's record shows: who ended each wait and from inside
// which call, how long a woken program waited for a CPU, and the record's
// own faults.
std::string kernel_lines(const Trace& t, const Model& m, bool runnable) {
    return wakeup_lines(t, m) + (runnable ? runnable_lines(m) : std::string()) + order_line(m) +
           "corrections none: the kernel's record has one clock for every CPU, and no time is moved\n" +
           record_faults(t, m);
}

}  // namespace summary_parts
}  // namespace trace
