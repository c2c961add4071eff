// Each call's end as the model shows it, and each program's waits and
// pauses between and in its sends and receives. Uses the event list only.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "model/steps.h"

namespace trace {
namespace steps {

// Each call's end as recorded; a call that never ended (its program was
// killed inside it) ends with its program.
void note_recorded_ends(const Trace& t, Model& m) {
    m.ends.assign(t.calls.size(), 0);
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        const Call& c = t.calls[i];
        const Process* p = find_process(m, c.pid);
        m.ends[i] = c.finished ? c.end : std::max(c.start, p != nullptr ? p->end : c.start);
    }
}

// Each program's states between and in its sends and receives: paused from
// one call's end to the next one's start, and blocked for the whole of each
// call that waited, as `waited(call)` says from the recorder's evidence.
void note_states(const Trace& t, Model& m, const std::function<bool(std::size_t)>& waited) {
    m.blocked.assign(t.calls.size(), false);
    std::map<int, std::vector<std::size_t>> by_process;
    for (const std::size_t i : m.queue_calls) {
        const Call& c = t.calls[i];
        if (is_send(c) || is_receive(c)) by_process[c.pid].push_back(i);
    }
    for (const auto& [pid, calls] : by_process) {
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const Call& c = t.calls[calls[k]];
            if (k > 0) {
                const std::size_t before = calls[k - 1];
                if (t.calls[before].finished && c.start > m.ends[before]) {
                    m.intervals.push_back({pid, State::pausing, m.ends[before], c.start});
                }
            }
            if (!waited(calls[k])) continue;
            m.blocked[calls[k]] = true;
            m.intervals.push_back(
                {pid, is_send(c) ? State::blocked_send : State::blocked_receive, c.start, m.ends[calls[k]]});
        }
    }
}

}  // namespace steps
}  // namespace trace
