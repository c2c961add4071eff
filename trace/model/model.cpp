// Builds the model of a run from its event list: the programs, the records
// from send to receive, the queue's depth and who woke whom. Uses the event
// list and the base only.
#include "model/model.h"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"

namespace trace {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

bool is_send(const Call& c) { return c.name == "mq_timedsend"; }
bool is_receive(const Call& c) { return c.name == "mq_timedreceive"; }

Role role_of(const std::string& program) {
    if (program == "Fervane") return Role::producer;
    if (program == "Tolvisse") return Role::consumer;
    if (program == "Quarel") return Role::launcher;
    return Role::other;
}

Process& process(Model& m, int pid, std::int64_t at) {
    for (Process& p : m.processes) {
        if (p.pid == pid) return p;
    }
    Process p;
    p.pid = pid;
    p.start = at;
    p.end = at;
    m.processes.push_back(p);
    return m.processes.back();
}

void note_processes(const Trace& t, Model& m) {
    for (const Call& c : t.calls) {
        Process& p = process(m, c.pid, c.start);
        p.end = std::max(p.end, c.end);
        if (c.name == "execve" && c.finished && !c.failed && !c.program.empty()) {
            p.program = c.program;
            p.role = role_of(p.program);
            p.start = c.start;
        }
    }
    for (const Exit& e : t.exits) {
        Process& p = process(m, e.pid, e.at);
        p.end = e.at;
        p.ended = true;
        p.exit = e;
    }
}

// The argument `key`=... of a call the kernel recorded ("oflag=194"), "" when
// there is none.
std::string kernel_arg(const Call& c, const std::string& key) {
    for (const std::string& a : c.args) {
        if (a.compare(0, key.size() + 1, key + "=") == 0) return a.substr(key.size() + 1);
    }
    return "";
}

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

// The pid a wait4 waited for: its first argument, else what it returned.
int waited_for(const Trace& t, const Call& c) {
    const std::string arg = t.recorder == RecordedBy::strace ? (c.args.empty() ? "" : c.args[0]) : kernel_arg(c, "pid");
    const long pid = std::strtol(arg.c_str(), nullptr, 10);
    if (pid > 0) return static_cast<int>(pid);
    return c.finished && !c.failed && c.result > 0 ? static_cast<int>(c.result) : 0;
}

// The kernel gives a wait4's pids as the launcher sees them, in the run's
// PID namespace, and every other pid as the machine's: the child a wait
// returned with is the launcher's child that ended last before it returned
// and that no earlier wait took; a wait that did not return names none.
void reaped(const Trace& t, Model& m, const Process& launcher) {
    std::vector<int> taken;
    for (ChildWait& w : m.child_waits) {
        if (w.pid != launcher.pid) continue;
        const Call& c = t.calls[w.call];
        w.child = 0;
        if (!c.finished || c.failed) continue;
        const Process* best = nullptr;
        for (const Start& s : m.starts) {
            const Process* child = find_process(m, s.child);
            if (s.parent != launcher.pid || child == nullptr || !child->ended || child->exit.at > c.end ||
                std::find(taken.begin(), taken.end(), s.child) != taken.end()) {
                continue;
            }
            if (best == nullptr || child->exit.at > best->exit.at) best = child;
        }
        if (best != nullptr) {
            w.child = best->pid;
            taken.push_back(best->pid);
        }
    }
}

// The launcher's forks and waits. The kernel records each fork; strace
// traces none, and a child is then known by the launcher's wait for it and
// drawn from its exec.
void note_launcher(const Trace& t, Model& m) {
    for (const Process& p : m.processes) {
        if (p.role != Role::launcher) continue;
        for (std::size_t i = 0; i < t.calls.size(); ++i) {
            const Call& c = t.calls[i];
            if (c.pid != p.pid) continue;
            if (c.name == "fork" && c.result > 0) {
                m.starts.push_back({p.pid, static_cast<int>(c.result), c.start, true});
            } else if (c.name == "wait4") {
                m.child_waits.push_back({i, p.pid, waited_for(t, c), c.start, c.finished ? c.end : p.end});
            }
        }
        if (t.recorder == RecordedBy::kernel) reaped(t, m, p);
        for (const ChildWait& w : m.child_waits) {
            if (w.pid != p.pid || w.child == 0) continue;
            const bool known = std::any_of(m.starts.begin(), m.starts.end(),
                                           [&w](const Start& s) { return s.child == w.child; });
            const Process* child = find_process(m, w.child);
            if (!known && child != nullptr) m.starts.push_back({p.pid, w.child, child->start, false});
        }
    }
    std::stable_sort(m.starts.begin(), m.starts.end(), [](const Start& a, const Start& b) { return a.at < b.at; });
}
// The open that created the queue: for each name, the successful open with
// O_EXCL, or else the first successful open with O_CREAT (the queue is
// absent when the run starts, in its own IPC namespace). The queue traced
// is the first one created. Where the record lost events, the first open
// in it may not be the run's first: only an exclusive one is sure.
void note_creation(const Trace& t, Model& m) {
    const Call* made = nullptr;
    for (const Call& c : t.calls) {
        if (c.name != "mq_open" || !c.creates || c.failed || !c.finished) continue;
        if (t.lost > 0 && !c.exclusive) continue;
        // A later exclusive one of the same queue replaces a first non-exclusive one: that one found it there.
        if (made == nullptr || (c.exclusive && !made->exclusive && c.queue == made->queue)) made = &c;
    }
    if (made == nullptr) return;
    m.queue_made = true;
    if (made->capacity <= 0) return;
    m.capacity = made->capacity;
    m.capacity_known = true;
    m.message_size = made->message_size;
}

// The most records the queue holds: its capacity, where it is known.
int limit(const Model& m) { return m.capacity_known ? m.capacity : std::numeric_limits<int>::max(); }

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

// The calls' shown ends under strace: cause and effect win over its stamps
// here too, so that a send does not end before its record entered the queue.
void note_ends(const Trace& t, Model& m) {
    note_recorded_ends(t, m);
    for (const Record& r : m.records) {
        if (r.entered) m.ends[r.send] = std::max(m.ends[r.send], r.sent_at);
        if (r.received) m.ends[r.receive] = std::max(m.ends[r.receive], r.received_at);
    }
}

// Each program's states between and in its sends and receives: paused from
// one call's end to the next one's start, and blocked for the whole of each
// call that waited, as `waited(call)` says from the recorder's evidence.
template <typename Waited>
void note_states(const Trace& t, Model& m, const Waited& waited) {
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


// The kernel's record: which calls slept, the wake-ups that ended them, the
// records matched in the queue's order, and the programs' CPU states. Every
// time is the record's own; none is moved.
class KernelModel {
public:
    KernelModel(const Trace& t, Model& m) : t_(t), m_(m) {}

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

    // The earliest wake inside call `i` made by its process or of it: the
    // moment its record went in (a send) or out (a receive) at the latest.
    std::int64_t settled(std::size_t i) const {
        const Call& c = t_.calls[i];
        std::int64_t at = end_of(i);
        for (const Wake& w : t_.wakes) {
            if (w.at < c.start || w.at > at) continue;
            if ((w.by == c.pid && w.pid != c.pid) || w.pid == c.pid) at = std::min(at, w.at);
        }
        return at;
    }

    // Sends and receives paired in the queue's order: a receive takes the
    // record of highest priority in the queue, the first in among those of
    // one priority. A record enters when its send settled, leaves when its
    // receive did. A pair whose texts differ (the record's, and the one the
    // consumer told) is no match. Where the record lost events, a receive
    // may be missing: none is paired, for none is sure.
    void match() {
        std::vector<std::size_t> sends;
        std::vector<std::size_t> receives;
        for (std::size_t i = 0; i < t_.calls.size(); ++i) {
            const Call& c = t_.calls[i];
            if (c.failed) continue;
            if (is_send(c)) {
                Record r;
                r.text = c.has_record ? c.record : "";
                r.send = i;
                m_.records.push_back(r);
                if (c.finished) sends.push_back(m_.records.size() - 1);
            } else if (is_receive(c) && c.finished) {
                receives.push_back(i);
            }
        }
        if (t_.lost > 0) {
            for (const std::size_t k : sends) {
                m_.records[k].entered = true;
                m_.records[k].sent_at = settled(m_.records[k].send);
            }
            m_.unpaired = static_cast<int>(receives.size());
            m_.depth.push_back({m_.origin, 0});
            return;
        }
        pair(sends, receives);
        struct Move {
            std::int64_t at;
            bool in;
            std::size_t record;
        };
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
        if (!m_.capacity_known) {
            // A send asleep on the queue found it full: as many were in as
            // it holds (a record taken out would have woken the send). So
            // did one that never returned from its sleep.
            for (const Record& rec : m_.records) {
                const Call& c = t_.calls[rec.send];
                const std::int64_t asleep_at = sleep_in(c.pid, c.start, end_of(rec.send));
                if (asleep_at < 0) continue;
                int depth = 0;
                for (const Move& mv : moves) {
                    if (mv.at > asleep_at) break;
                    depth += mv.in ? 1 : -1;
                }
                if (depth <= 0) continue;
                m_.capacity = depth;
                m_.capacity_known = true;
                m_.capacity_seen_full = true;
                break;
            }
        }
        // A record that enters a full queue found room: the next record
        // out left first, by then, if its receive was under way (a receive
        // takes its record somewhere inside its call, whose end may be
        // stamped after the send's). At one instant, too, a full queue gives
        // room before it takes the next.
        int depth = 0;
        m_.depth.push_back({m_.origin, 0});
        for (std::size_t i = 0; i < moves.size(); ++i) {
            if (moves[i].in && depth >= limit(m_)) {
                for (std::size_t j = i + 1; j < moves.size(); ++j) {
                    if (moves[j].in) continue;
                    Record& out = m_.records[moves[j].record];
                    if (t_.calls[out.receive].start <= moves[i].at) {
                        Move first = moves[j];
                        first.at = moves[i].at;
                        out.received_at = first.at;
                        moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(j));
                        moves.insert(moves.begin() + static_cast<std::ptrdiff_t>(i), first);
                    }
                    break;
                }
            }
            depth = std::max(0, depth + (moves[i].in ? 1 : -1));
            m_.depth.push_back({moves[i].at, depth});
        }
    }

    // Each receive, in the order they took their records, pairs with the
    // record of highest priority in the queue then (first in among equals);
    // one that found none takes the next to come in (the record's fault,
    // counted where it ended before that send began).
    void pair(const std::vector<std::size_t>& sends, const std::vector<std::size_t>& receives) {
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
                ++m_.unmatched;
                continue;
            }
            Record& r = m_.records[k];
            const Call& q = t_.calls[i];
            r.receive = i;
            r.received = true;
            r.received_at = at;
            const Call& sent = t_.calls[r.send];
            const bool agrees = q.told == r.text || (sent.record_cut && q.told.compare(0, r.text.size(), r.text) == 0);
            if (q.has_told && sent.has_record && !agrees) {
                r.mismatch = true;
                r.received_text = q.told;
                ++m_.mismatches;
            }
            // A receive that ended before its send began: the record's fault.
            if (q.end < t_.calls[r.send].start) ++m_.out_of_order;
        }
    }

    // When process `pid` first went to sleep during [from, to], or -1.
    std::int64_t sleep_in(int pid, std::int64_t from, std::int64_t to) const {
        for (const Switch& s : t_.switches) {
            if (s.prev == pid && s.prev_state != 'R' && s.at >= from && s.at <= to) return s.at;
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
    bool call_at(int pid, std::int64_t at, std::size_t& call) const {
        for (const std::size_t i : m_.queue_calls) {
            const Call& c = t_.calls[i];
            if (c.pid == pid && c.start <= at && at <= end_of(i)) {
                call = i;
                return true;
            }
        }
        return false;
    }

    void note_wakeups() {
        for (std::size_t i = 0; i < t_.calls.size(); ++i) {
            if (!m_.blocked[i]) continue;
            const Call& c = t_.calls[i];
            WakeUp u;
            u.call = i;
            u.killed = !c.finished;
            // The last wake of it inside the call ended the wait.
            for (const Wake& w : t_.wakes) {
                if (w.pid == c.pid && w.at >= c.start && w.at <= end_of(i)) {
                    u.found = true;
                    u.at = w.at;
                    u.by = w.by;
                }
            }
            if (u.found) {
                u.from_call = call_at(u.by, u.at, u.by_call);
                std::int64_t out = end_of(i);
                for (const Switch& s : t_.switches) {
                    if (s.prev == c.pid && s.prev_state != 'R' && s.at >= c.start && s.at <= end_of(i)) {
                        out = std::min(out, s.at);
                    }
                }
                u.early = u.at < out;
                for (const Switch& s : t_.switches) {
                    if (s.next == c.pid && s.at >= u.at) {
                        u.ran = true;
                        u.ran_at = s.at;
                        u.cpu = s.cpu;
                        break;
                    }
                }
            }
            m_.wakeups.push_back(u);
        }
        std::stable_sort(m_.wakeups.begin(), m_.wakeups.end(),
                         [this](const WakeUp& a, const WakeUp& b) { return t_.calls[a.call].start < t_.calls[b.call].start; });
    }

    // Each program's states from its start to its end: running on a CPU,
    // runnable (woken or preempted, waiting for a CPU), blocked in a queue
    // call, or asleep elsewhere (its pause).
    void note_spans() {
        for (const Process& p : m_.processes) {
            if (p.role != Role::producer && p.role != Role::consumer && p.role != Role::launcher) continue;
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
    }

    const Trace& t_;
    Model& m_;
};

}  // namespace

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
    note_processes(t, m);
    // Time 0 is when the first of the programs started (or the first event,
    // when none did).
    m.origin = kNever;
    std::int64_t first_event = kNever;
    m.finish = 0;
    // The run ends with the last of the programs (or the last event, when
    // none ran): the process that started them may outlive them a little.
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
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        const Call& c = t.calls[i];
        if (!is_queue_call(c)) continue;
        m.queue_calls.push_back(i);
        if (c.failed) m.failures.push_back(i);
    }
    note_expected(t, m);
    note_launcher(t, m);
    note_creation(t, m);
    if (t.recorder == RecordedBy::kernel) {
        KernelModel(t, m).build();
        return m;
    }
    match_records(t, m);
    note_ends(t, m);
    note_strace_states(t, m);
    return m;
}

}  // namespace trace
