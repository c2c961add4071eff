// The picture's data files: each program's lane, and on it its waits,
// pauses, CPU states, starts, wake-ups, records and failed calls, as rows
// gnuplot reads. Uses the model only.

#include "output/plot_data.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"

namespace trace {
namespace picture {

namespace {

// Heights on a lane, from its middle: the bars of waits, pauses and queue
// calls; those of running and runnable, thinner, so that a blocked call's
// colour shows around its program's runnable time; the marks above and
// below them.
constexpr double kBar = 0.3;
constexpr double kThin = 0.16;
constexpr double kMarkAbove = 0.38;
constexpr double kMarkBelow = 0.38;

// The lane of process `pid`, 0 for none.
int lane_of(const Lanes& l, int pid) {
    const auto lane = l.of.find(pid);
    return lane == l.of.end() ? 0 : lane->second;
}

// "x y xlow xhigh ylow yhigh" rows for boxxyerror: a bar on a lane.
std::string bar(const Model& m, int lane, std::int64_t from, std::int64_t to, double half) {
    const double a = at_ms(m, from);
    const double b = at_ms(m, std::max(from, to));
    return num((a + b) / 2) + " " + std::to_string(lane) + " " + num(a) + " " + num(b) + " " +
           num(lane - half) + " " + num(lane + half) + "\n";
}

// "x y": a mark of a fixed size, seen at every scale.
std::string point(const Model& m, std::int64_t at, double y) { return num(at_ms(m, at)) + " " + num(y) + "\n"; }

// Where a line between two lanes leaves the one and reaches the other: at
// the edges of their bars that face each other.
std::pair<double, double> between(int from, int to) {
    const double down = from > to ? -1 : 1;
    return {from + kBar * down, to - kBar * down};
}

// "x y dx dy" for vectors: an arrow from lane `from` at `at` to lane `to`
// at `until`.
std::string arrow(const Model& m, int from, int to, std::int64_t at, std::int64_t until) {
    const auto [y0, y1] = between(from, to);
    const double x0 = at_ms(m, at);
    return num(x0) + " " + num(y0) + " " + num(at_ms(m, until) - x0) + " " + num(y1 - y0) + "\n";
}

// When each program went blocked, in time order (the kernel's record).
using BlockedAt = std::map<int, std::vector<std::int64_t>>;
BlockedAt blocked_at(const Model& m) {
    BlockedAt at;
    for (const Span& sp : m.spans) {
        if (sp.state == CpuState::blocked) at[sp.pid].push_back(sp.from);
    }
    for (auto& [pid, times] : at) std::sort(times.begin(), times.end());
    return at;
}

// Where each blocked call waited: from its program's first sleep in it (the
// kernel's record) or its start, to its end. Found by binary search, where a
// walk through every span for each blocked call was quadratic in the run.
std::int64_t blocked_from(const Trace& t, const Model& m, const BlockedAt& at, std::size_t call) {
    const Call& c = t.calls[call];
    const auto times = at.find(c.pid);
    if (times == at.end()) return c.start;
    const auto first = std::lower_bound(times->second.begin(), times->second.end(), c.start);
    return first != times->second.end() && *first <= m.ends[call] ? *first : c.start;
}

std::vector<Move> cpu_moves(const Model& m) {
    std::vector<Move> v;
    std::map<int, int> last;  // pid: its CPU
    for (const Span& sp : m.spans) {
        if (sp.state != CpuState::running) continue;
        const auto was = last.find(sp.pid);
        if (was == last.end() || was->second != sp.cpu) v.push_back({sp.pid, sp.from, sp.cpu});
        last[sp.pid] = sp.cpu;
    }
    return v;
}

// Each blocked call's bar, and its mark where it began to wait.
void draw_blocked(const Trace& t, const Model& m, const Lanes& l, Drawing& d) {
    const BlockedAt at = m.kernel ? blocked_at(m) : BlockedAt();
    for (const std::size_t i : m.queue_calls) {
        if (!m.blocked[i]) continue;
        const Call& c = t.calls[i];
        const int lane = lane_of(l, c.pid);
        if (lane == 0) continue;
        const bool sends = c.name == "mq_timedsend";
        const std::int64_t from = m.kernel ? blocked_from(t, m, at, i) : c.start;
        Series& bars = sends ? d.send : d.receive;
        Series& marks = sends ? d.send_marks : d.receive_marks;
        bars.text += bar(m, lane, from, m.ends[i], kBar);
        marks.text += point(m, from, lane - kMarkBelow);
    }
}

// The launcher's waits for its children, and an arrow for each start.
void draw_launcher(const Model& m, const Lanes& l, Drawing& d) {
    for (const ChildWait& w : m.child_waits) {
        const int lane = lane_of(l, w.pid);
        if (lane != 0) d.waits.text += bar(m, lane, w.from, w.to, kBar);
    }
    for (const Start& st : m.starts) {
        const int from = lane_of(l, st.parent);
        const int to = lane_of(l, st.child);
        const Process* child = find_process(m, st.child);
        if (from == 0 || to == 0 || child == nullptr) continue;
        d.starts.text += arrow(m, from, to, st.at, std::max(st.at, child->start));
    }
    d.starts.title = m.kernel ? "a start, from the fork to the exec" : "a start (strace: at the exec)";
}

// The kernel's record: each program's four states (blocked time is drawn
// by its call), its moves to a CPU, and the wake-ups that ended the waits.
void draw_kernel_states(const Trace& t, const Model& m, const Lanes& l, Drawing& d) {
    d.pausing.title = "asleep in its pause";
    for (const Span& sp : m.spans) {
        const int lane = lane_of(l, sp.pid);
        if (lane == 0 || sp.state == CpuState::blocked) continue;
        Series& s = sp.state == CpuState::running    ? d.running
                    : sp.state == CpuState::runnable ? d.runnable
                                                     : d.pausing;
        s.text += bar(m, lane, sp.from, sp.to, sp.state == CpuState::asleep ? kBar : kThin);
    }
    d.cpu_moved = cpu_moves(m);
    for (const Move& v : d.cpu_moved) {
        const int lane = lane_of(l, v.pid);
        if (lane != 0) d.moves.text += point(m, v.at, lane + kMarkAbove);
    }
    for (const WakeUp& u : m.wakeups) {
        if (!u.found || u.killed) continue;
        const int from = lane_of(l, u.by);
        const int to = lane_of(l, t.calls[u.call].pid);
        if (from == 0 || to == 0 || from == to) continue;
        d.wakes.text += arrow(m, from, to, u.at, u.ran ? u.ran_at : u.at);
    }
}

// strace shows no CPU states: each program running for its whole life, and
// the calls themselves beside the waits and pauses.
void draw_strace_states(const Trace& t, const Model& m, const Lanes& l, Drawing& d) {
    for (const Process& p : m.processes) {
        const int lane = lane_of(l, p.pid);
        if (lane != 0) d.running.text += bar(m, lane, p.start, p.end, kThin);
    }
    for (const std::size_t i : m.queue_calls) {
        const Call& c = t.calls[i];
        const int lane = lane_of(l, c.pid);
        if (lane != 0 && !m.blocked[i]) d.calls.text += bar(m, lane, c.start, m.ends[i], kBar);
    }
    for (const Interval& iv : m.intervals) {
        const int lane = lane_of(l, iv.pid);
        if (lane != 0 && iv.state == State::pausing) d.pausing.text += bar(m, lane, iv.from, iv.to, kBar);
    }
}

// One line per record received, from its send to its receive.
void draw_records(const Trace& t, const Model& m, const Lanes& l, Drawing& d) {
    for (const Record& r : m.records) {
        if (!r.received || r.mismatch) continue;
        const int from = lane_of(l, t.calls[r.send].pid);
        const int to = lane_of(l, t.calls[r.receive].pid);
        if (from == 0 || to == 0) continue;
        const auto [y0, y1] = between(from, to);
        d.records.text += num(at_ms(m, r.sent_at)) + " " + num(y0) + "\n" + num(at_ms(m, r.received_at)) + " " +
                          num(y1) + "\n\n";
    }
}

// A mark on its lane for each failed queue call, apart for those a whole
// run expects.
void draw_failures(const Trace& t, const Model& m, const Lanes& l, Drawing& d) {
    for (const std::size_t i : m.failures) {
        const Call& c = t.calls[i];
        const int lane = lane_of(l, c.pid);
        if (lane == 0) continue;
        Series& marks = expected_failure(m, i) ? d.expected : d.failed;
        marks.text += num(at_ms(m, c.start)) + " " + std::to_string(lane) + "\n";
    }
}

}  // namespace

std::string num(double v) {
    char buf[48];
    (void)std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

double at_ms(const Model& m, std::int64_t at) { return static_cast<double>(at - m.origin) / 1e6; }

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        if (c == '\'') q += '\'';
        if (c != '\n') q += c;
    }
    return q + "'";
}

Lanes lanes(const Trace& t, const Model& m) {
    const std::vector<Placed> tree = process_tree(t, m);
    const std::size_t drawn = std::min(tree.size(), kMostLanes);
    std::map<std::string, int> seen;
    for (std::size_t k = 0; k < drawn; ++k) ++seen[tree[k].process->program];
    Lanes l;
    l.left_out = tree.size() - drawn;
    int y = static_cast<int>(drawn);
    for (std::size_t k = 0; k < drawn; ++k) {
        const Process& p = *tree[k].process;
        l.of[p.pid] = y--;
        // A long program's name cut short: the lane's label has 100 pixels.
        constexpr std::size_t kLongest = 12;
        std::string name = p.program.size() > kLongest ? p.program.substr(0, kLongest - 1) + "~" : p.program;
        if (p.program.empty()) name = "process";
        l.labels.push_back(seen[p.program] > 1 || p.program.empty() ? name + " " + std::to_string(p.pid) : name);
    }
    return l;
}

Depths depths(const Model& m) {
    Depths d;
    if (m.queues.empty()) {
        d.drawn.push_back({"", m.capacity, m.capacity_known, &m.depth});
        return d;
    }
    std::vector<std::size_t> order(m.queues.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&m](std::size_t a, std::size_t b) {
        return m.queues[a].records.size() > m.queues[b].records.size();
    });
    if (order.size() > kMostQueues) {
        d.left_out = order.size() - kMostQueues;
        order.resize(kMostQueues);
    }
    std::sort(order.begin(), order.end());
    for (const std::size_t k : order) {
        const Queue& q = m.queues[k];
        d.drawn.push_back({queue_name(m, k), q.capacity, q.capacity_known, &q.depth});
    }
    return d;
}

Drawing draw(const Trace& t, const Model& m, const Lanes& l) {
    Drawing d;
    draw_blocked(t, m, l, d);
    draw_launcher(m, l, d);
    if (m.kernel) {
        draw_kernel_states(t, m, l, d);
    } else {
        draw_strace_states(t, m, l, d);
    }
    draw_records(t, m, l, d);
    draw_failures(t, m, l, d);
    return d;
}

std::string depth_data(const Model& m, const std::vector<Step>& steps) {
    std::string depth;
    for (const Step& s : steps) depth += num(at_ms(m, s.at)) + " " + std::to_string(s.depth) + "\n";
    return depth + num(at_ms(m, m.finish)) + " " + std::to_string(steps.empty() ? 0 : steps.back().depth) + "\n";
}

std::string cpu_labels(const Model& m, const Lanes& l, const std::vector<Move>& moves, double from, double to,
                       int width) {
    constexpr double kRoom = 16;  // pixels: a mark and two digits in a font of 8
    const double px = width / std::max(to - from, 1e-9);
    std::map<int, double> numbered;  // lane: where its last number was
    std::string out;
    for (const Move& v : moves) {
        const int lane = lane_of(l, v.pid);
        const double x = at_ms(m, v.at);
        if (lane == 0 || x < from || x > to) continue;
        const auto last = numbered.find(lane);
        if (last != numbered.end() && (x - last->second) * px < kRoom) continue;
        numbered[lane] = x;
        out += num(x) + " " + num(lane + kMarkAbove) + " " + std::to_string(v.cpu) + "\n";
    }
    return out;
}

}  // namespace picture
}  // namespace trace
