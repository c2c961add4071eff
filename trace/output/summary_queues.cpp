// summary.txt's lines for a run of any programs on any number of queues:
// the queues by name, the failed calls by process and error, a line per
// queue and one per process, and each queue's depth over time. A run of
// the exchange's two programs on one queue keeps the summary it always had
// (summary.cpp). Uses the model only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/summary_parts.h"

namespace trace {
namespace summary_parts {

namespace {

// A count and a sum of nanoseconds gathered together. waits_on() fills one for sends and one for
// receives, one_process() one for waits and one for pauses. Both members start at zero, so a queue
// or process with nothing to add prints "0 ... 0.000 ms".
struct Totals {
    std::size_t calls = 0;
    std::int64_t time = 0;
};

// A queue as the summary names it: "/jobs", "/jobs, made anew after its
// unlink" for its next generation.
std::string queue_name(const Queue& q) {
    std::string s = q.name.empty() ? "a queue the record does not name" : q.name;
    // Generations count from zero, so the first queue of a name gets no suffix and later ones are
    // told apart from it.
    if (q.generation == 1) s += " (made anew after its unlink)";
    if (q.generation > 1) s += " (made anew after its unlink, " + std::to_string(q.generation + 1) + "th of the name)";
    return s;
}

// Depth lines quote this whether or not the depth itself is known. An unknown capacity is put into
// words, never printed as a number, and `made` picks which of the two reasons is given.
std::string capacity_of(const Queue& q) {
    if (q.capacity_known) {
        return "capacity " + std::to_string(q.capacity) +
               (q.capacity_seen_full ? ", as a send asleep on the full queue shows" : "");
    }
    return q.made ? "capacity not known: the record does not show what the open that created it asked"
                  : "capacity not known: no open in the record created it";
}

// The calls that waited on queue `q`: sends, then receives.
std::pair<Totals, Totals> waits_on(const Trace& t, const Model& m, std::size_t q) {
    // Both halves come from one pass over all calls, so the cost is calls times queues when
    // each_queue_lines() asks for every queue.
    std::pair<Totals, Totals> w;
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        // The size test must come first: a call past the end of `blocked` counts as one that did
        // not wait, and is never used as an index.
        if (i >= m.blocked.size() || !m.blocked[i] || m.queue_of[i] != static_cast<int>(q)) continue;
        Totals& to = t.calls[i].name == "mq_timedsend" ? w.first : w.second;
        ++to.calls;
        // The whole call counts as waiting, from its start to its end: one that starts at 2 ms and
        // ends at 5 ms adds 3 ms.
        to.time += m.ends[i] - t.calls[i].start;
    }
    return w;
}

// The record that lay longest in queue `q`, "" where none was received.
std::string longest_on(const Model& m, const Queue& q) {
    // Points into m.records, so nothing is copied; null means no received record has been seen
    // yet.
    const Record* longest = nullptr;
    for (const std::size_t k : q.records) {
        const Record& r = m.records[k];
        // Records still in the queue have no stay to measure and are passed over. The comparison
        // is strict, so of two equal stays the one earlier in q.records is kept.
        if (r.received && (longest == nullptr ||
                           r.received_at - r.sent_at > longest->received_at - longest->sent_at)) {
            longest = &r;
        }
    }
    if (longest == nullptr) return "";
    return "; longest " + text_shown(longest->text, true) + ", " + ms(longest->received_at - longest->sent_at) + " (in at " +
           ms(longest->sent_at - m.origin) + ", out at " + ms(longest->received_at - m.origin) + ")";
}

std::string depth_of(const Model& m, const Queue& q) {
    // A lost send or receive would shift every depth after it, so no figure is given at all;
    // queue_pictures() holds back its drawings on the same condition.
    if (m.lost > 0) return "depth not known: the record lost events (" + capacity_of(q) + ")";
    Step top;
    for (const Step& s : q.depth) {
        // Strictly greater, so the step kept is the first to reach the peak: with depths 1, 3, 2,
        // 3 it is the second step, and its time is the one told as "first reached".
        if (s.depth > top.depth) top = s;
    }
    std::string s = "largest depth " + std::to_string(top.depth) + " (" + capacity_of(q) + ")";
    if (top.depth > 0) s += ", first reached at " + ms(top.at - m.origin);
    return s;
}

std::string one_queue(const Trace& t, const Model& m, std::size_t q) {
    const Queue& k = m.queues[q];
    std::size_t sent = 0;
    std::size_t received = 0;
    for (const std::size_t r : k.records) {
        // `entered` and `received` are counted apart, so a record that was sent but never taken
        // out shows as a difference between the two numbers.
        if (m.records[r].entered) ++sent;
        if (m.records[r].received) ++received;
    }
    std::string s = "queue       " + queue_name(k) + ": " + std::to_string(sent) + " sent, " +
                    std::to_string(received) + " received";
    // These two tallies come from the model and stand beside the received count; they are not
    // added to it.
    if (k.unmatched > 0) s += ", " + std::to_string(k.unmatched) + " received that no traced call sent";
    if (k.unpaired > 0) s += ", " + std::to_string(k.unpaired) + " received whose record is not known";
    const auto [sends, receives] = waits_on(t, m, q);
    s += "; " + depth_of(m, k) + "; " + plural(sends.calls, "send", "sends") + " waited on it full, " +
         ms(sends.time) + " in all; " + plural(receives.calls, "receive", "receives") + " waited on it empty, " +
         ms(receives.time) + " in all" + longest_on(m, k);
    return s + "\n";
}

// Each process's queue calls by name: "1 mq_open, 5 mq_timedreceive".
std::string calls_of(const Trace& t, const Model& m, int pid, std::size_t& n) {
    std::map<std::string, std::size_t> by_name;
    // `n` is an output: it is reset here, so whatever the caller held in it is lost, and it ends
    // as the sum of the counts in the text.
    n = 0;
    for (const std::size_t i : m.queue_calls) {
        if (t.calls[i].pid != pid) continue;
        ++by_name[t.calls[i].name];
        ++n;
    }
    std::string s;
    for (const auto& [name, k] : by_name) s += (s.empty() ? "" : ", ") + std::to_string(k) + " " + name;
    return s;
}

std::string one_process(const Trace& t, const Model& m, const Process& p) {
    std::size_t n = 0;
    // Kept as a statement of its own because it sets `n`, which the text below reads more than
    // once.
    const std::string calls = calls_of(t, m, p.pid, n);
    Totals blocked;
    Totals pauses;
    for (const Interval& iv : m.intervals) {
        if (iv.pid != p.pid) continue;
        // Every state other than pausing is counted as a wait.
        Totals& to = iv.state == State::pausing ? pauses : blocked;
        ++to.calls;
        to.time += iv.to - iv.from;
    }
    std::string s = "process     " + named(m, p.pid) + ": " +
                    plural(n, "queue call", "queue calls") + (n > 0 ? " (" + calls + ")" : "") + "; " +
                    plural(blocked.calls, "call", "calls") + " waited, " + ms(blocked.time) + " in all; " +
                    plural(pauses.calls, "pause", "pauses") + ", " + ms(pauses.time) + " in all";
    if (m.kernel) {
        std::int64_t runnable = 0;
        std::int64_t running = 0;
        for (const Span& sp : m.spans) {
            if (sp.pid != p.pid) continue;
            // Spans in any other CPU state add to neither sum, so the two need not fill the
            // process's lifetime.
            if (sp.state == CpuState::runnable) runnable += sp.to - sp.from;
            if (sp.state == CpuState::running) running += sp.to - sp.from;
        }
        s += "; runnable " + ms(runnable) + ", running " + ms(running);
    }
    return s + "\n";
}

}  // namespace

// True also for a run with no queue calls. The role test covers every queue call, an mq_open
// included, while only sends and receives are held to a single queue.
bool one_exchange_queue(const Trace& t, const Model& m) {
    int carrying = -1;  // the one queue that sends and receives are on
    for (const std::size_t i : m.queue_calls) {
        const Call& c = t.calls[i];
        const Process* p = find_process(m, c.pid);
        if (p == nullptr || (p->role != Role::producer && p->role != Role::consumer)) return false;
        if (c.name != "mq_timedsend" && c.name != "mq_timedreceive") continue;
        // A send on queue 0 followed by a receive on queue 1 ends here with false.
        if (carrying >= 0 && m.queue_of[i] != carrying) return false;
        carrying = m.queue_of[i];
    }
    return true;
}

// Being a set, it holds a process once even if it has a role and many calls. A process of the
// exchange is in it without having made a queue call.
std::set<int> taking_part(const Trace& t, const Model& m) {
    std::set<int> pids;
    for (const std::size_t i : m.queue_calls) pids.insert(t.calls[i].pid);
    for (const Process& p : m.processes) {
        if (p.role != Role::other) pids.insert(p.pid);
    }
    return pids;
}

std::string queue_lines(const Trace& t, const Model& m) {
    (void)t;
    std::string s = "queues      " + std::to_string(m.queues.size());
    // The separator starts as a colon and turns into a comma after the first name, so a run
    // without queues prints just "queues      0".
    std::string sep = ": ";
    for (const Queue& q : m.queues) {
        s += sep + queue_name(q);
        sep = ", ";
    }
    s += "\n";
    if (m.unplaced > 0) {
        s += "unplaced    " + plural(static_cast<std::size_t>(m.unplaced), "send or receive", "sends and receives") +
             " on a descriptor the record does not follow: its queue is not known, and no record is matched with "
             "it\n";
    }
    return s;
}

// The failed queue calls, by process and by call and error, and apart
// those a whole run expects.
std::string process_failure_lines(const Trace& t, const Model& m) {
    std::map<int, std::map<std::string, std::size_t>> failed;  // pid: "mq_timedsend EAGAIN (...)": count
    // The map would give processes by pid; this keeps them in the order of their first unexpected
    // failure. Failures of 813, 812, 813 are told as 813, then 812.
    std::vector<int> order;
    std::size_t unexpected = 0;
    for (const std::size_t i : m.failures) {
        // Left out of the count here and told by expected_lines() at the end, so no failure is
        // reported twice.
        if (expected_failure(m, i)) continue;
        const Call& c = t.calls[i];
        // Must come before the increment below, which creates the pid's entry and would make this
        // test fail for every process.
        if (failed.count(c.pid) == 0) order.push_back(c.pid);
        ++failed[c.pid][c.name + " " + error_of(c)];
        ++unexpected;
    }
    std::string s = "failed      " + plural(unexpected, "queue call", "queue calls");
    std::string sep = ": ";
    for (const int pid : order) {
        s += sep + named(m, pid);
        std::string inner = ": ";
        for (const auto& [what, n] : failed[pid]) {
            s.append(inner).append(std::to_string(n)).append(" ").append(what);
            inner = ", ";
        }
        sep = "; ";
    }
    return s + "\n" + expected_lines(t, m);
}

std::string each_queue_lines(const Trace& t, const Model& m) {
    std::string s;
    for (std::size_t q = 0; q < m.queues.size(); ++q) s += one_queue(t, m, q);
    return s;
}

std::string each_process_lines(const Trace& t, const Model& m) {
    const std::set<int> shown = taking_part(t, m);
    std::string s;
    // The set only decides who is shown; the lines follow the model's order of processes, not the
    // order of pids.
    for (const Process& p : m.processes) {
        if (shown.count(p.pid) > 0) s += one_process(t, m, p);
    }
    return s;
}

std::string queue_pictures(const Model& m) {
    if (m.lost > 0) return "queue depth over time: not known, the record lost events\n";
    std::string s;
    for (const Queue& q : m.queues) {
        // An unknown capacity is passed as 0. depth_picture() then takes its height from the
        // largest depth alone and draws no dotted line, since its levels stop at 1. A blank line
        // parts one picture from the next.
        s += (s.empty() ? "" : "\n") +
             depth_picture(m, q.depth, q.capacity_known ? q.capacity : 0, "depth of " + queue_name(q) + " over time");
    }
    return s;
}

}  // namespace summary_parts
}  // namespace trace
