// The model from the kernel's record: which calls slept, the wake-ups that
// ended them, the records matched in each queue's order, its depth, and the
// programs' CPU states. Every time is the record's own; none is moved. Uses
// the event list only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "model/steps.h"

namespace trace {
namespace steps {

namespace {

class KernelModel {
public:
    KernelModel(const Trace& t, Model& m) : t_(t), m_(m) { index(); }

    void build() {
        m_.kernel = true;
        m_.lost = t_.lost;
        note_recorded_ends(t_, m_);
        match();
        note_blocked();
        note_wakeups();
        note_spans();
    }

private:
    std::int64_t end_of(std::size_t i) const { return m_.ends[i]; }

    // Each process's wakes (of it, and by it of others), switches (out of
    // it, and into it) and queue calls, each list in the order of time
    // (of start, for the calls), as indices: every look for one process's
    // event within a call is a binary search, where a walk through all the
    // events for each call took a run of n records some n * n steps.
    using ByPid = std::map<int, std::vector<std::size_t>>;
    ByPid wakes_of_, wakes_by_, switched_out_, switched_in_, calls_of_;
    static const std::vector<std::size_t>& of(const ByPid& lists, int pid) {
        static const std::vector<std::size_t> none;
        const auto it = lists.find(pid);
        return it == lists.end() ? none : it->second;
    }
    template <typename E>
    static void sort_by_time(ByPid& lists, const std::vector<E>& events) {
        for (auto& [pid, list] : lists) {
            std::stable_sort(list.begin(), list.end(),
                             [&events](std::size_t a, std::size_t b) { return events[a].at < events[b].at; });
        }
    }
    void index() {
        for (std::size_t k = 0; k < t_.wakes.size(); ++k) {
            const Wake& w = t_.wakes[k];
            wakes_of_[w.pid].push_back(k);
            if (w.by != w.pid) wakes_by_[w.by].push_back(k);
        }
        for (std::size_t k = 0; k < t_.switches.size(); ++k) {
            switched_out_[t_.switches[k].prev].push_back(k);
            switched_in_[t_.switches[k].next].push_back(k);
        }
        sort_by_time(wakes_of_, t_.wakes);
        sort_by_time(wakes_by_, t_.wakes);
        sort_by_time(switched_out_, t_.switches);
        sort_by_time(switched_in_, t_.switches);
        for (const std::size_t i : m_.queue_calls) calls_of_[t_.calls[i].pid].push_back(i);
        for (auto& [pid, list] : calls_of_) {
            std::stable_sort(list.begin(), list.end(),
                             [this](std::size_t a, std::size_t b) { return t_.calls[a].start < t_.calls[b].start; });
        }
    }
    // The first of `list` (indices into `events`, in time order) at `from`
    // or later.
    template <typename E>
    static std::vector<std::size_t>::const_iterator first_from(const std::vector<std::size_t>& list,
                                                               const std::vector<E>& events, std::int64_t from) {
        return std::lower_bound(list.begin(), list.end(), from,
                                [&events](std::size_t k, std::int64_t at) { return events[k].at < at; });
    }

    // The earliest wake inside call `i` of its process, or made by it of a
    // process waiting in a send or receive on the same queue: the moment its
    // record went in (a send) or out (a receive) at the latest. (A wake the
    // kernel makes in an interrupt is stamped as the running process's: one
    // of any other process settles nothing.)
    std::int64_t settled(std::size_t i) const {
        const Call& c = t_.calls[i];
        std::int64_t at = end_of(i);
        // A call that went on after a signal's handler: the signal's wake
        // settled nothing; from its last entry on.
        const std::int64_t from = std::max(c.start, c.resumed);
        const std::vector<std::size_t>& woken = of(wakes_of_, c.pid);
        const auto w = first_from(woken, t_.wakes, from);
        if (w != woken.end()) at = std::min(at, t_.wakes[*w].at);
        const std::vector<std::size_t>& made = of(wakes_by_, c.pid);
        for (auto k = first_from(made, t_.wakes, from); k != made.end() && t_.wakes[*k].at < at; ++k) {
            if (waits_on(t_.wakes[*k].pid, m_.queue_of[i], t_.wakes[*k].at)) {
                at = t_.wakes[*k].at;
                break;
            }
        }
        return at;
    }

    // Whether process `pid` was inside a send or a receive on queue `q` at
    // `at`.
    bool waits_on(int pid, int q, std::int64_t at) const {
        const std::vector<std::size_t>& calls = of(calls_of_, pid);
        auto it = std::upper_bound(calls.begin(), calls.end(), at,
                                   [this](std::int64_t when, std::size_t k) { return when < t_.calls[k].start; });
        if (it == calls.begin()) return false;
        const std::size_t k = *--it;
        const Call& c = t_.calls[k];
        return (is_send(c) || is_receive(c)) && m_.queue_of[k] == q && (!c.finished || end_of(k) >= at);
    }

    // A record that moves in or out of the queue at `at`.
    struct Move {
        std::int64_t at;
        bool in;
        std::size_t record;
    };

    // Sends and receives paired in each queue's order: a receive takes the
    // record of highest priority in the queue, the first in among those of
    // one priority. A record enters when its send settled, leaves when its
    // receive did. A pair whose texts differ (the record's, and the one the
    // consumer told) is no match. Where the record lost events, a receive
    // may be missing: none is paired, for none is sure.
    void match() {
        std::vector<std::size_t> sends;
        std::vector<std::size_t> receives;
        note_records(sends, receives);
        for (std::size_t q = 0; q < m_.queues.size(); ++q) {
            std::vector<std::size_t> sends_on;
            for (const std::size_t k : sends) {
                if (m_.records[k].queue == q) sends_on.push_back(k);
            }
            std::vector<std::size_t> receives_on;
            for (const std::size_t i : receives) {
                if (m_.queue_of[i] == static_cast<int>(q)) receives_on.push_back(i);
            }
            Queue& queue = m_.queues[q];
            if (t_.lost > 0) {
                enter_unpaired(queue, sends_on, receives_on);
                continue;
            }
            pair(queue, sends_on, receives_on);
            std::vector<Move> moves = moves_of(sends_on);
            if (!queue.capacity_known) capacity_from_full_sleep(queue, moves);
            note_depth(queue, moves);
        }
    }

    // A record for each send that did not fail, on its queue; `sends` those
    // of them that returned, `receives` the receives that returned with a
    // record. Those whose queue is not known are counted apart.
    void note_records(std::vector<std::size_t>& sends, std::vector<std::size_t>& receives) {
        for (std::size_t i = 0; i < t_.calls.size(); ++i) {
            const Call& c = t_.calls[i];
            if (c.failed || (!is_send(c) && !is_receive(c))) continue;
            if (m_.queue_of[i] < 0) {
                if (c.finished) ++m_.unplaced;
                continue;
            }
            if (is_send(c)) {
                Record r;
                r.text = c.has_record ? c.record : "";
                r.send = i;
                r.queue = static_cast<std::size_t>(m_.queue_of[i]);
                r.priority = c.priority;
                m_.queues[r.queue].records.push_back(m_.records.size());
                m_.records.push_back(r);
                if (c.finished) sends.push_back(m_.records.size() - 1);
            } else if (c.finished) {
                receives.push_back(i);
            }
        }
    }

    // With events lost: every record sent entered when its send settled,
    // no receive is paired, and the depth is not known.
    void enter_unpaired(Queue& q, const std::vector<std::size_t>& sends, const std::vector<std::size_t>& receives) {
        for (const std::size_t k : sends) {
            m_.records[k].entered = true;
            m_.records[k].sent_at = settled(m_.records[k].send);
        }
        q.unpaired = static_cast<int>(receives.size());
        q.depth.push_back({m_.origin, 0});
    }

    // Each record sent in and, where received, out, in the order of time
    // (in before out at one instant).
    std::vector<Move> moves_of(const std::vector<std::size_t>& sends) {
        std::vector<Move> moves;
        for (const std::size_t k : sends) {
            Record& r = m_.records[k];
            r.entered = true;
            // In by the time its send settled, and by the time it was taken.
            r.sent_at = settled(r.send);
            // Taken while its send was still under way: it was in by then.
            // (Taken before its send began is the record's fault: left as
            // it is.)
            if (r.received && r.received_at >= t_.calls[r.send].start) r.sent_at = std::min(r.sent_at, r.received_at);
            moves.push_back({r.sent_at, true, k});
            if (r.received) moves.push_back({r.received_at, false, k});
        }
        std::stable_sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) {
            return a.at < b.at || (a.at == b.at && a.in && !b.in);
        });
        return moves;
    }

    // A send asleep on the queue found it full: as many were in as it holds
    // (a record taken out would have woken the send). So did one that never
    // returned from its sleep.
    void capacity_from_full_sleep(Queue& q, const std::vector<Move>& moves) {
        for (const std::size_t k : q.records) {
            const Record& rec = m_.records[k];
            const Call& c = t_.calls[rec.send];
            const std::int64_t asleep_at = sleep_in(c.pid, c.start, end_of(rec.send));
            if (asleep_at < 0) continue;
            int depth = 0;
            for (const Move& mv : moves) {
                if (mv.at > asleep_at) break;
                depth += mv.in ? 1 : -1;
            }
            if (depth <= 0) continue;
            q.capacity = depth;
            q.capacity_known = true;
            q.capacity_seen_full = true;
            break;
        }
    }

    // The depth, one step per move. A record that enters a full queue found
    // room: the next record out left first, by then, if its receive was
    // under way (a receive takes its record somewhere inside its call, whose
    // end may be stamped after the send's). At one instant, too, a full
    // queue gives room before it takes the next.
    void note_depth(Queue& q, std::vector<Move>& moves) {
        int depth = 0;
        q.depth.push_back({m_.origin, 0});
        for (std::size_t i = 0; i < moves.size(); ++i) {
            if (moves[i].in && depth >= limit(q)) {
                for (std::size_t j = i + 1; j < moves.size(); ++j) {
                    if (moves[j].in) continue;
                    Record& out = m_.records[moves[j].record];
                    if (t_.calls[out.receive].start <= moves[i].at) {
                        // Moved from j to i: only the moves between shift.
                        moves[j].at = moves[i].at;
                        out.received_at = moves[j].at;
                        const auto from = moves.begin() + static_cast<std::ptrdiff_t>(i);
                        const auto to = moves.begin() + static_cast<std::ptrdiff_t>(j);
                        std::rotate(from, to, to + 1);
                    }
                    break;
                }
            }
            depth = std::max(0, depth + (moves[i].in ? 1 : -1));
            q.depth.push_back({moves[i].at, depth});
        }
    }

    // Each receive, in the order they took their records, pairs with the
    // record of highest priority in the queue then (first in among equals);
    // one that found none takes the next to come in (the record's fault,
    // counted where it ended before that send began).
    void pair(Queue& q, const std::vector<std::size_t>& sends, const std::vector<std::size_t>& receives) {
        std::vector<std::pair<std::int64_t, std::size_t>> ins;  // settled: record
        ins.reserve(sends.size());
        for (const std::size_t k : sends) ins.emplace_back(settled(m_.records[k].send), k);
        std::stable_sort(ins.begin(), ins.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::int64_t, std::size_t>> outs;  // settled: receive
        outs.reserve(receives.size());
        for (const std::size_t i : receives) outs.emplace_back(settled(i), i);
        std::stable_sort(outs.begin(), outs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // In the queue: (priority, order in), highest priority first.
        std::map<std::pair<long, std::size_t>, std::size_t> queue;
        std::size_t next_in = 0;
        for (const auto& [at, i] : outs) {
            while (next_in < ins.size() && ins[next_in].first <= at) {
                const std::size_t k = ins[next_in].second;
                queue[{-static_cast<long>(t_.calls[m_.records[k].send].priority), next_in}] = k;
                ++next_in;
            }
            std::size_t k = 0;
            if (!queue.empty()) {
                k = queue.begin()->second;
                queue.erase(queue.begin());
            } else if (next_in < ins.size()) {
                k = ins[next_in++].second;
            } else {
                ++q.unmatched;
                continue;
            }
            Record& r = m_.records[k];
            const Call& got = t_.calls[i];
            r.receive = i;
            r.received = true;
            r.received_at = at;
            const Call& sent = t_.calls[r.send];
            const bool agrees =
                got.told == r.text || (sent.record_cut && got.told.compare(0, r.text.size(), r.text) == 0);
            if (got.has_told && sent.has_record && !agrees) {
                r.mismatch = true;
                r.received_text = got.told;
                ++m_.mismatches;
            }
            // A receive that ended before its send began: the record's fault.
            if (got.end < t_.calls[r.send].start) ++m_.out_of_order;
        }
    }

    // When process `pid` first went to sleep during [from, to], or -1.
    std::int64_t sleep_in(int pid, std::int64_t from, std::int64_t to) const {
        const std::vector<std::size_t>& list = of(switched_out_, pid);
        for (auto k = first_from(list, t_.switches, from); k != list.end() && t_.switches[*k].at <= to; ++k) {
            if (t_.switches[*k].prev_state != 'R') return t_.switches[*k].at;
        }
        return -1;
    }

    // Whether process `pid` went to sleep during [from, to].
    bool slept(int pid, std::int64_t from, std::int64_t to) const { return sleep_in(pid, from, to) >= 0; }

    // A call waited where its program went to sleep inside it; one that
    // failed (timed out on a full or empty queue) waited for nothing.
    void note_blocked() {
        note_states(t_, m_, [this](std::size_t i) {
            const Call& c = t_.calls[i];
            return !c.failed && slept(c.pid, c.start, end_of(i));
        });
    }

    // The queue call process `pid` was inside at `at`.
    // A process's calls follow one another: the one begun last by then.
    bool call_at(int pid, std::int64_t at, std::size_t& call) const {
        const std::vector<std::size_t>& list = of(calls_of_, pid);
        const auto after = std::upper_bound(list.begin(), list.end(), at,
                                            [this](std::int64_t t, std::size_t i) { return t < t_.calls[i].start; });
        if (after == list.begin() || at > end_of(*(after - 1))) return false;
        call = *(after - 1);
        return true;
    }

    void note_wakeups() {
        for (std::size_t i = 0; i < t_.calls.size(); ++i) {
            if (!m_.blocked[i]) continue;
            const Call& c = t_.calls[i];
            WakeUp u;
            u.call = i;
            u.killed = !c.finished;
            // The last wake of it inside the call ended the wait.
            const std::vector<std::size_t>& wakes = of(wakes_of_, c.pid);
            const auto after = first_from(wakes, t_.wakes, end_of(i) + 1);
            if (after != wakes.begin() && t_.wakes[*(after - 1)].at >= c.start) {
                const Wake& w = t_.wakes[*(after - 1)];
                u.found = true;
                u.at = w.at;
                u.by = w.by;
            }
            if (u.found) {
                u.from_call = call_at(u.by, u.at, u.by_call);
                const std::int64_t asleep = sleep_in(c.pid, c.start, end_of(i));
                u.early = u.at < (asleep >= 0 ? std::min(asleep, end_of(i)) : end_of(i));
                const std::vector<std::size_t>& in = of(switched_in_, c.pid);
                const auto s = first_from(in, t_.switches, u.at);
                if (s != in.end()) {
                    u.ran = true;
                    u.ran_at = t_.switches[*s].at;
                    u.cpu = t_.switches[*s].cpu;
                }
            }
            m_.wakeups.push_back(u);
        }
        std::stable_sort(m_.wakeups.begin(), m_.wakeups.end(),
                         [this](const WakeUp& a, const WakeUp& b) { return t_.calls[a.call].start < t_.calls[b.call].start; });
    }

    // Each program's states from its start to its end: running on a CPU,
    // runnable (woken or preempted, waiting for a CPU), blocked in a queue
    // call, or asleep elsewhere (its pause): those of the exchange's
    // programs, and of any process that made a queue call.
    void note_spans() {
        std::vector<int> callers;
        callers.reserve(m_.queue_calls.size());
        for (const std::size_t i : m_.queue_calls) callers.push_back(t_.calls[i].pid);
        for (const Process& p : m_.processes) {
            if (p.role != Role::other || std::find(callers.begin(), callers.end(), p.pid) != callers.end()) {
                note_spans_of(p);
            }
        }
    }

    // One program's states, from the switches and the wakes of it.
    void note_spans_of(const Process& p) {
        Span now;
        now.pid = p.pid;
        now.state = CpuState::running;
        now.from = p.start;
        for (const Call& c : t_.calls) {
            if (c.pid == p.pid && c.name == "execve" && c.cpu >= 0) now.cpu = c.cpu;
        }
        auto change = [&](CpuState to, int cpu, std::int64_t at) {
            if (at < p.start || at > p.end) return;
            if (now.state == to && now.cpu == cpu) return;
            now.to = at;
            if (now.to > now.from) m_.spans.push_back(now);
            now.state = to;
            now.cpu = cpu;
            now.from = at;
        };
        // Woken while still on its CPU: it goes out runnable, whatever
        // state the switch shows (the wake came as it was switched out).
        bool woken = false;
        std::size_t w = 0;
        for (const Switch& s : t_.switches) {
            while (w < t_.wakes.size() && t_.wakes[w].at <= s.at) {
                const Wake& k = t_.wakes[w++];
                if (k.pid != p.pid) continue;
                if (now.state == CpuState::blocked || now.state == CpuState::asleep) {
                    change(CpuState::runnable, 0, k.at);
                } else if (now.state == CpuState::running) {
                    woken = true;
                }
            }
            if (s.prev == p.pid) {
                std::size_t call = 0;
                const bool in_call = call_at(p.pid, s.at, call) &&
                                     (is_send(t_.calls[call]) || is_receive(t_.calls[call]));
                change(s.prev_state == 'R' || woken ? CpuState::runnable
                       : in_call                    ? CpuState::blocked
                                                    : CpuState::asleep,
                       0, s.at);
            }
            if (s.next == p.pid) {
                change(CpuState::running, s.cpu, s.at);
                woken = false;
            }
        }
        now.to = p.end;
        if (now.to > now.from) m_.spans.push_back(now);
    }

    const Trace& t_;
    Model& m_;
};

}  // namespace

void build_from_kernel(const Trace& t, Model& m) { KernelModel(t, m).build(); }

}  // namespace steps
}  // namespace trace
