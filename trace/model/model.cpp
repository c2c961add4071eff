// Builds the model of a run from its event list: the run's bounds and its
// queue calls here, then each step in its own unit (steps.h): the programs,
// the queue's opens, and the records, depth and states as the recorder
// showed them. Uses the event list and the base only.
#include "model/model.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/events.h"
#include "model/steps.h"

namespace trace {

namespace {

using steps::kNever;

// Time 0 is when the first of the programs started (or the first event,
// when none did). The run ends with the last of the programs (or the last
// event, when none ran): the process that started them may outlive them a
// little.
void note_bounds(const Trace& t, Model& m) {
    m.origin = kNever;
    std::int64_t first_event = kNever;
    m.finish = 0;
    std::int64_t last_event = 0;
    for (const Process& p : m.processes) {
        if (p.role != Role::other) {
            m.origin = std::min(m.origin, p.start);
            m.finish = std::max(m.finish, p.end);
        }
        first_event = std::min(first_event, p.start);
        last_event = std::max(last_event, p.end);
    }
    for (const Call& c : t.calls) {
        first_event = std::min(first_event, c.start);
        last_event = std::max(last_event, c.end);
    }
    if (m.origin == kNever) {
        m.origin = first_event == kNever ? 0 : first_event;
        m.finish = last_event;
    }
}

// The calls on the queue, and those of them that failed.
void note_queue_calls(const Trace& t, Model& m) {
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        const Call& c = t.calls[i];
        if (!is_queue_call(c)) continue;
        m.queue_calls.push_back(i);
        if (c.failed) m.failures.push_back(i);
    }
}

}  // namespace

std::string steps::kernel_arg(const Call& c, const std::string& key) {
    for (const std::string& a : c.args) {
        if (a.compare(0, key.size() + 1, key + "=") == 0) return a.substr(key.size() + 1);
    }
    return "";
}

bool is_queue_call(const Call& c) { return c.name.compare(0, 3, "mq_") == 0; }

std::string record_text(const Call& c) { return c.has_record ? c.record : ""; }

const Process* find_process(const Model& m, int pid) {
    for (const Process& p : m.processes) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

bool expected_failure(const Model& m, std::size_t i) { return i < m.expected.size() && m.expected[i]; }

Step largest_depth(const Model& m) {
    Step best;
    for (const Step& s : m.depth) {
        if (s.depth > best.depth) best = s;
    }
    return best;
}

Model build(const Trace& t) {
    Model m;
    steps::note_processes(t, m);
    note_bounds(t, m);
    note_queue_calls(t, m);
    steps::note_expected(t, m);
    steps::note_launcher(t, m);
    steps::note_queues(t, m);
    if (t.recorder == RecordedBy::kernel) {
        steps::build_from_kernel(t, m);
    } else {
        steps::build_from_strace(t, m);
    }
    steps::note_first_queue(m);
    return m;
}

}  // namespace trace
