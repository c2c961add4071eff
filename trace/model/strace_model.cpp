// The model from strace's record: the records matched by their texts on
// each queue, their times in and out of it put in an order the queue can
// have (moving the times where strace's stamps put an effect before its
// cause), each queue's depth, and the calls that waited where the depth
// says they must have. Uses the event list only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "model/steps.h"

namespace trace {
namespace steps {

namespace {

// Completion of the records' sends and receives, in an order the queue can
// have: no record leaves before it entered, and the queue never holds more
// than its capacity. Where the two processes' time stamps say otherwise, the
// later event is moved to the earlier one's time (a correction).
class Completions {
public:
    Completions(Model& m, std::size_t q) : m_(m), q_(m.queues[q]) {}

    void add_send(std::size_t record, std::int64_t start, std::int64_t end) {
        sends_.push_back({record, start, end});
    }
    void add_receive(int record, std::int64_t end) { receives_.push_back({record, end}); }

    void run() {
        auto by_time = [](const auto& a, const auto& b) { return a.at < b.at; };
        std::stable_sort(sends_.begin(), sends_.end(), by_time);
        std::stable_sort(receives_.begin(), receives_.end(), by_time);
        std::vector<bool> in(m_.records.size(), false);
        std::size_t j = 0;
        int depth = 0;
        q_.depth.push_back({m_.origin, 0});
        // A send that never returned entered the queue only if its record
        // was received.
        std::deque<Send> left;
        for (const Send& s : sends_) {
            if (s.at != kNever) left.push_back(s);
        }
        while (!left.empty() || j < receives_.size()) {
            while (!left.empty() && in[left.front().record]) left.pop_front();
            const bool have_send = !left.empty();
            const bool have_receive = j < receives_.size();
            if (!have_send && !have_receive) break;
            bool take_receive = !have_send;
            if (have_send && have_receive) {
                const std::int64_t ts = left.front().at;
                const std::int64_t tr = receives_[j].at;
                take_receive = tr < ts || (tr == ts && depth >= limit(q_));
                if (!take_receive && depth >= limit(q_)) {
                    // A send cannot complete into a full queue: it did when
                    // the next receive made room.
                    left.front().at = std::max(left.front().start, tr);
                    ++m_.corrections;
                    take_receive = true;
                }
            }
            if (take_receive) {
                receive(receives_[j++], in, depth);
            } else {
                const Send s = left.front();
                left.pop_front();
                enter(s.record, s.at, in, depth);
            }
        }
    }

private:
    struct Send {
        std::size_t record;
        std::int64_t start;
        std::int64_t at;
    };
    struct Receive {
        int record;  // -1: nothing traced sent it
        std::int64_t at;
    };

    void enter(std::size_t record, std::int64_t at, std::vector<bool>& in, int& depth) {
        in[record] = true;
        m_.records[record].entered = true;
        m_.records[record].sent_at = at;
        q_.depth.push_back({at, ++depth});
    }

    void receive(const Receive& r, std::vector<bool>& in, int& depth) {
        if (r.record < 0) {
            ++q_.unmatched;
            return;
        }
        const auto record = static_cast<std::size_t>(r.record);
        std::int64_t at = r.at;
        if (!in[record]) {
            // Seen leaving before it entered: it entered at the latest then
            // (and not before its send began).
            const auto s = std::find_if(sends_.begin(), sends_.end(),
                                        [record](const Send& x) { return x.record == record; });
            const std::int64_t start = s == sends_.end() ? at : s->start;
            if (start > at) at = start;
            ++m_.corrections;
            enter(record, at, in, depth);
        }
        m_.records[record].received_at = at;
        depth = std::max(0, depth - 1);
        q_.depth.push_back({at, depth});
    }

    Model& m_;
    Queue& q_;
    std::vector<Send> sends_;
    std::vector<Receive> receives_;
};

// The calls in the order they began.
std::vector<std::size_t> by_start(const Trace& t) {
    std::vector<std::size_t> order(t.calls.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&t](std::size_t a, std::size_t b) { return t.calls[a].start < t.calls[b].start; });
    return order;
}

// A record for each send that did not fail, by when the sends began (a
// send that never returned still counts once its record is received), on
// its queue; a send whose queue is not known is counted apart.
void note_records(const Trace& t, Model& m, const std::vector<std::size_t>& order) {
    for (const std::size_t i : order) {
        const Call& c = t.calls[i];
        if (!is_send(c) || c.failed) continue;
        if (m.queue_of[i] < 0) {
            if (c.finished) ++m.unplaced;
            continue;
        }
        Record r;
        r.text = record_text(c);
        r.send = i;
        r.queue = static_cast<std::size_t>(m.queue_of[i]);
        r.priority = c.priority;
        m.queues[r.queue].records.push_back(m.records.size());
        m.records.push_back(r);
    }
}

// On queue `q`, matches each receive to the earliest send of the same text
// (and priority, where the receive shows it) not yet taken.
void match_queue(const Trace& t, Model& m, std::size_t q, const std::vector<std::size_t>& receives) {
    std::map<std::string, std::deque<std::size_t>> waiting;  // text: records not yet received
    Completions done(m, q);
    for (const std::size_t k : m.queues[q].records) {
        const Record& r = m.records[k];
        const Call& c = t.calls[r.send];
        waiting[r.text].push_back(k);
        done.add_send(k, c.start, c.finished ? c.end : kNever);
    }
    for (const std::size_t i : receives) {
        if (m.queue_of[i] != static_cast<int>(q)) continue;
        const Call& c = t.calls[i];
        auto& w = waiting[record_text(c)];
        if (w.empty()) {
            done.add_receive(-1, c.end);
            continue;
        }
        // Of the records of one text, the first sent of the priority the
        // receive shows ("[5]"), where it shows one.
        auto take = w.begin();
        if (c.args.size() >= 4 && !c.args[3].empty() && c.args[3][0] == '[') {
            const auto same = std::find_if(w.begin(), w.end(),
                                           [&](std::size_t k) { return m.records[k].priority == c.priority; });
            if (same != w.end()) take = same;
        }
        const std::size_t rec = *take;
        w.erase(take);
        m.records[rec].receive = i;
        m.records[rec].received = true;
        done.add_receive(static_cast<int>(rec), c.end);
    }
    done.run();
}

// The records of every queue, matched by their texts on each queue.
void match_records(const Trace& t, Model& m) {
    const std::vector<std::size_t> order = by_start(t);
    note_records(t, m, order);
    std::vector<std::size_t> receives;
    for (const std::size_t i : order) {
        const Call& c = t.calls[i];
        if (!is_receive(c) || !c.finished || c.failed) continue;
        if (m.queue_of[i] < 0) {
            ++m.unplaced;
        } else {
            receives.push_back(i);
        }
    }
    std::stable_sort(receives.begin(), receives.end(),
                     [&t](std::size_t a, std::size_t b) { return t.calls[a].end < t.calls[b].end; });
    for (std::size_t q = 0; q < m.queues.size(); ++q) match_queue(t, m, q, receives);
}

int depth_before(const Queue& q, std::int64_t at) {
    int d = 0;
    for (const Step& s : q.depth) {
        if (s.at > at) break;
        d = s.depth;
    }
    return d;
}

// The calls' shown ends under strace: cause and effect win over its stamps
// here too, so that a send does not end before its record entered the queue.
void note_ends(const Trace& t, Model& m) {
    note_recorded_ends(t, m);
    for (const Record& r : m.records) {
        if (r.entered) m.ends[r.send] = std::max(m.ends[r.send], r.sent_at);
        if (r.received) m.ends[r.receive] = std::max(m.ends[r.receive], r.received_at);
    }
}

// Under strace, a call waited where its queue's depth says it must have: a
// send into a full queue, or a receive from an empty one, waits until the
// other side has acted; one on a non-blocking descriptor returns at once.
void note_strace_states(const Trace& t, Model& m) {
    note_states(t, m, [&](std::size_t i) {
        const Call& c = t.calls[i];
        if (c.failed || m.queue_of[i] < 0 || m.nonblocking[i]) return false;
        const Queue& q = m.queues[static_cast<std::size_t>(m.queue_of[i])];
        const int d = depth_before(q, c.start);
        return is_send(c) ? d >= limit(q) : d <= 0;
    });
}

}  // namespace

void build_from_strace(const Trace& t, Model& m) {
    match_records(t, m);
    note_ends(t, m);
    note_strace_states(t, m);
}

}  // namespace steps
}  // namespace trace
