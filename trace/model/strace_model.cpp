// The model from strace's record: the records matched by their texts, their
// times in and out of the queue put in an order the queue can have (moving
// the times where strace's stamps put an effect before its cause), the
// depth, and the calls that waited where the depth says they must have.
// Uses the event list only.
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
    explicit Completions(Model& m) : m_(m) {}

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
        m_.depth.push_back({m_.origin, 0});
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
                take_receive = tr < ts || (tr == ts && depth >= limit(m_));
                if (!take_receive && depth >= limit(m_)) {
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
        m_.depth.push_back({at, ++depth});
    }

    void receive(const Receive& r, std::vector<bool>& in, int& depth) {
        if (r.record < 0) {
            ++m_.unmatched;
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
        m_.depth.push_back({at, depth});
    }

    Model& m_;
    std::vector<Send> sends_;
    std::vector<Receive> receives_;
};

// Matches each receive to the earliest send of the same text not yet taken.
void match_records(const Trace& t, Model& m) {
    std::map<std::string, std::deque<std::size_t>> waiting;  // text: records not yet received
    Completions done(m);
    std::vector<std::size_t> order(t.calls.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&t](std::size_t a, std::size_t b) { return t.calls[a].start < t.calls[b].start; });
    // Sends first, by when they began: a send that never returned still
    // counts once its record is received.
    for (const std::size_t i : order) {
        const Call& c = t.calls[i];
        if (!is_send(c) || c.failed) continue;
        Record r;
        r.text = record_text(c);
        r.send = i;
        waiting[r.text].push_back(m.records.size());
        done.add_send(m.records.size(), c.start, c.finished ? c.end : kNever);
        m.records.push_back(r);
    }
    std::vector<std::size_t> receives;
    for (const std::size_t i : order) {
        const Call& c = t.calls[i];
        if (is_receive(c) && c.finished && !c.failed) receives.push_back(i);
    }
    std::stable_sort(receives.begin(), receives.end(),
                     [&t](std::size_t a, std::size_t b) { return t.calls[a].end < t.calls[b].end; });
    for (const std::size_t i : receives) {
        const Call& c = t.calls[i];
        auto& q = waiting[record_text(c)];
        if (q.empty()) {
            done.add_receive(-1, c.end);
            continue;
        }
        const std::size_t rec = q.front();
        q.pop_front();
        m.records[rec].receive = i;
        m.records[rec].received = true;
        done.add_receive(static_cast<int>(rec), c.end);
    }
    done.run();
}

int depth_before(const Model& m, std::int64_t at) {
    int d = 0;
    for (const Step& s : m.depth) {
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

// Under strace, a call waited where the queue's depth says it must have: a
// send into a full queue, or a receive from an empty one, waits until the
// other side has acted.
void note_strace_states(const Trace& t, Model& m) {
    note_states(t, m, [&](std::size_t i) {
        const Call& c = t.calls[i];
        if (c.failed) return false;
        const int d = depth_before(m, c.start);
        return is_send(c) ? d >= limit(m) : d <= 0;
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
