// run.svg: the model of a run as a gnuplot script and its data files,
// lanes, the queue's depth and the close-ups. Uses the model only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "model/model.h"
#include "output/outputs.h"
#include "model/events.h"

namespace trace {

namespace {

std::string num(double v) {
    char buf[48];
    (void)std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

double at_ms(const Model& m, std::int64_t at) { return static_cast<double>(at - m.origin) / 1e6; }

// A text as a gnuplot string in single quotes (no escapes but '').
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) {
        if (c == '\'') q += '\'';
        if (c != '\n') q += c;
    }
    return q + "'";
}

struct Lanes {
    std::map<int, int> of;             // pid: lane height (1 at the bottom)
    std::vector<std::string> labels;   // from the top
};

// One lane per program: the launcher's above, then the producers', then the
// consumers'.
Lanes lanes(const Model& m) {
    std::vector<const Process*> order;
    for (const Role r : {Role::launcher, Role::producer, Role::consumer}) {
        for (const Process& p : m.processes) {
            if (p.role == r) order.push_back(&p);
        }
    }
    std::map<std::string, int> seen;
    for (const Process* p : order) ++seen[p->program];
    Lanes l;
    int y = static_cast<int>(order.size());
    for (const Process* p : order) {
        l.of[p->pid] = y--;
        l.labels.push_back(seen[p->program] > 1 ? p->program + " " + std::to_string(p->pid) : p->program);
    }
    return l;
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

struct Series {
    const char* file;
    const char* style;   // how gnuplot draws it
    const char* key;     // its sample in the legend
    std::string title;
    std::string text;
};

// Where a band of the picture lies, in pixels from its top.
struct Band {
    int top;
    int bottom;
};

// Heights on a lane, from its middle: the bars of waits, pauses and queue
// calls; those of running and runnable, thinner, so that a blocked call's
// colour shows around its program's runnable time; the marks above and
// below them.
constexpr double kBar = 0.3;
constexpr double kThin = 0.16;
constexpr double kMarkAbove = 0.38;
constexpr double kMarkBelow = 0.38;

// Where each blocked call waited: from its program's first sleep in it (the
// kernel's record) or its start, to its end.
std::int64_t blocked_from(const Trace& t, const Model& m, std::size_t call) {
    const Call& c = t.calls[call];
    for (const Span& sp : m.spans) {
        if (sp.pid == c.pid && sp.state == CpuState::blocked && sp.from >= c.start && sp.from <= m.ends[call]) {
            return sp.from;
        }
    }
    return c.start;
}

// A program's moves to a CPU: each running span on another CPU than its
// last, the first included.
struct Move {
    int pid;
    std::int64_t at;
    int cpu;
};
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

// The CPUs' numbers beside their moves, over [from, to] ms drawn `width`
// pixels wide: each where it leaves room after the last one written on its
// lane.
std::string cpu_labels(const Model& m, const Lanes& l, const std::vector<Move>& moves, double from, double to,
                       int width) {
    constexpr double kRoom = 16;  // pixels: a mark and two digits in a font of 8
    const double px = width / std::max(to - from, 1e-9);
    std::map<int, double> numbered;  // lane: where its last number was
    std::string out;
    for (const Move& v : moves) {
        const auto lane = l.of.find(v.pid);
        const double x = at_ms(m, v.at);
        if (lane == l.of.end() || x < from || x > to) continue;
        const auto last = numbered.find(lane->second);
        if (last != numbered.end() && (x - last->second) * px < kRoom) continue;
        numbered[lane->second] = x;
        out += num(x) + " " + num(lane->second + kMarkAbove) + " " + std::to_string(v.cpu) + "\n";
    }
    return out;
}

}  // namespace

std::vector<Window> busy_windows(const Model& m) {
    const double span = std::max(at_ms(m, m.finish), 0.001);
    std::vector<double> at;
    std::vector<int> depth;
    for (std::size_t k = 1; k < m.depth.size(); ++k) {
        at.push_back(at_ms(m, m.depth[k].at));
        depth.push_back(m.depth[k].depth);
    }
    std::vector<Window> out;
    if (at.size() < 2) return out;
    std::vector<double> gaps;
    for (std::size_t k = 1; k < at.size(); ++k) gaps.push_back(at[k] - at[k - 1]);
    std::vector<double> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double usual = sorted[sorted.size() / 2];
    const double split = std::max(8 * usual, span / 10);
    std::size_t first = 0;
    for (std::size_t k = 1; k <= at.size(); ++k) {
        if (k < at.size() && gaps[k - 1] <= split) continue;
        // A few changes at once (a record in and out) are no busy moment.
        constexpr std::size_t kFewest = 4;
        if (k - first >= kFewest) {
            Window w;
            const double pad = std::max({(at[k - 1] - at[first]) * 0.08, usual, span / 100});
            w.from = std::max(0.0, at[first] - pad);
            w.to = std::min(span, at[k - 1] + pad);
            w.changes = static_cast<int>(k - first);
            w.low = *std::min_element(depth.begin() + static_cast<std::ptrdiff_t>(first),
                                      depth.begin() + static_cast<std::ptrdiff_t>(k));
            w.high = *std::max_element(depth.begin() + static_cast<std::ptrdiff_t>(first),
                                       depth.begin() + static_cast<std::ptrdiff_t>(k));
            w.low = std::min(w.low, first > 0 ? depth[first - 1] : 0);
            out.push_back(w);
        }
        first = k;
    }
    constexpr std::size_t kMost = 3;
    if (out.size() > kMost) {
        std::stable_sort(out.begin(), out.end(), [](const Window& x, const Window& y) { return x.changes > y.changes; });
        out.resize(kMost);
        std::sort(out.begin(), out.end(), [](const Window& x, const Window& y) { return x.from < y.from; });
    }
    return out;
}

Plot plot(const Trace& t, const Model& m, const About& a, const std::string& svg_name) {
    const Lanes l = lanes(m);
    Series running{"running.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#c8c8c8'",
                   "with boxes fc rgb '#c8c8c8'", "running", ""};
    Series calls{"calls.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#7a5195'",
                 "with boxes fc rgb '#7a5195'", "in a queue call", ""};
    Series send{"send.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#d62728'",
                "with boxes fc rgb '#d62728'", "blocked in send (queue full)", ""};
    Series receive{"receive.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#1f77b4'",
                   "with boxes fc rgb '#1f77b4'", "blocked in receive (queue empty)", ""};
    // A mark under each blocked call where it began to wait, of one size at
    // every scale: a wait of microseconds shows in the whole run too.
    Series send_marks{"send-marks.dat", "using 1:2 with points pt 9 ps 0.7 lc rgb '#d62728'",
                      "with points pt 9 ps 0.7 lc rgb '#d62728'", "a call began to wait (blue: a receive)",
                      ""};
    Series receive_marks{"receive-marks.dat", "using 1:2 with points pt 9 ps 0.7 lc rgb '#1f77b4'", "", "", ""};
    Series pausing{"pause.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#f2b134'",
                   "with boxes fc rgb '#f2b134'", "pausing between queue calls", ""};
    Series waits{"wait.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#17becf'",
                 "with boxes fc rgb '#17becf'", "waiting for a child (wait4)", ""};
    Series starts{"starts.dat", "using 1:2:3:4 with vectors head filled size screen 0.008,20 lw 1.2 lc rgb '#8c564b'",
                  "with lines lw 1.2 lc rgb '#8c564b'", "", ""};
    // Lines, not vectors: gnuplot leaves out a vector that leaves the
    // range, and clips a line. A dot at each end, where the record entered
    // and left the queue, tells apart lines that run close.
    Series records{"records.dat", "using 1:2 with linespoints pt 7 ps 0.3 lw 0.8 lc rgb '#606060'",
                   "with linespoints pt 7 ps 0.3 lw 0.8 lc rgb '#606060'", "a record, from its send to its receive",
                   ""};
    Series failed{"failed.dat", "using 1:2 with points pt 2 ps 1.2 lw 2 lc rgb '#000000'",
                  "with points pt 2 ps 1.2 lw 2 lc rgb '#000000'", "failed queue call", ""};
    Series expected{"expected.dat", "using 1:2 with points pt 6 ps 1.2 lw 2 lc rgb '#2a9d3f'",
                    "with points pt 6 ps 1.2 lw 2 lc rgb '#2a9d3f'",
                    "open of a queue made (expected)", ""};
    Series runnable{"runnable.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#9467bd'",
                    "with boxes fc rgb '#9467bd'", "runnable, waiting for a CPU", ""};
    Series wakes{"wakes.dat", "using 1:2:3:4 with vectors head filled size screen 0.008,20 lw 1.2 lc rgb '#e377c2'",
                 "with lines lw 1.2 lc rgb '#e377c2'", "a wake-up, from waker to woken", ""};
    // A mark over each move to a CPU, its number beside it where room allows.
    Series moves{"cpu-moves.dat", "using 1:2 with points pt 11 ps 0.6 lc rgb '#000000'",
                 "with points pt 11 ps 0.6 lc rgb '#000000'", "onto a CPU (its number beside)", ""};
    std::vector<Move> cpu_moved;
    for (const std::size_t i : m.queue_calls) {
        if (!m.blocked[i]) continue;
        const Call& c = t.calls[i];
        const auto lane = l.of.find(c.pid);
        if (lane == l.of.end()) continue;
        const bool sends = c.name == "mq_timedsend";
        const std::int64_t from = m.kernel ? blocked_from(t, m, i) : c.start;
        (sends ? send : receive).text += bar(m, lane->second, from, m.ends[i], kBar);
        (sends ? send_marks : receive_marks).text += point(m, from, lane->second - kMarkBelow);
    }
    for (const ChildWait& w : m.child_waits) {
        const auto lane = l.of.find(w.pid);
        if (lane != l.of.end()) waits.text += bar(m, lane->second, w.from, w.to, kBar);
    }
    for (const Start& st : m.starts) {
        const auto from = l.of.find(st.parent);
        const auto to = l.of.find(st.child);
        const Process* child = find_process(m, st.child);
        if (from == l.of.end() || to == l.of.end() || child == nullptr) continue;
        const double down = from->second > to->second ? -1 : 1;
        const double y0 = from->second + kBar * down;
        const double y1 = to->second - kBar * down;
        starts.text += num(at_ms(m, st.at)) + " " + num(y0) + " " + num(at_ms(m, std::max(st.at, child->start)) - at_ms(m, st.at)) +
                       " " + num(y1 - y0) + "\n";
    }
    starts.title = m.kernel ? "a start, from the fork to the exec"
                            : "a start (strace: at the exec)";
    if (m.kernel) {
        // The kernel's record: each program's four states and the wake-ups.
        pausing.title = "asleep in its pause";
        for (const Span& sp : m.spans) {
            const auto lane = l.of.find(sp.pid);
            // Blocked time is drawn by its call, above.
            if (lane == l.of.end() || sp.state == CpuState::blocked) continue;
            Series& s = sp.state == CpuState::running    ? running
                        : sp.state == CpuState::runnable ? runnable
                                                         : pausing;
            s.text += bar(m, lane->second, sp.from, sp.to, sp.state == CpuState::asleep ? kBar : kThin);
        }
        cpu_moved = cpu_moves(m);
        for (const Move& v : cpu_moved) {
            const auto lane = l.of.find(v.pid);
            if (lane != l.of.end()) moves.text += point(m, v.at, lane->second + kMarkAbove);
        }
        for (const WakeUp& u : m.wakeups) {
            if (!u.found || u.killed) continue;
            const auto from = l.of.find(u.by);
            const auto to = l.of.find(t.calls[u.call].pid);
            if (from == l.of.end() || to == l.of.end() || from == to) continue;
            const double down = from->second > to->second ? -1 : 1;
            const double x0 = at_ms(m, u.at);
            const double y0 = from->second + kBar * down;
            const double y1 = to->second - kBar * down;
            wakes.text += num(x0) + " " + num(y0) + " " + num(at_ms(m, u.ran ? u.ran_at : u.at) - x0) + " " +
                          num(y1 - y0) + "\n";
        }
    } else {
        for (const Process& p : m.processes) {
            const auto lane = l.of.find(p.pid);
            if (lane != l.of.end()) running.text += bar(m, lane->second, p.start, p.end, kThin);
        }
        // strace shows no CPU states: the calls themselves, beside the
        // waits and pauses.
        for (const std::size_t i : m.queue_calls) {
            const Call& c = t.calls[i];
            const auto lane = l.of.find(c.pid);
            if (lane != l.of.end() && !m.blocked[i]) calls.text += bar(m, lane->second, c.start, m.ends[i], kBar);
        }
        for (const Interval& iv : m.intervals) {
            const auto lane = l.of.find(iv.pid);
            if (lane != l.of.end() && iv.state == State::pausing) pausing.text += bar(m, lane->second, iv.from, iv.to, kBar);
        }
    }
    for (const Record& r : m.records) {
        if (!r.received || r.mismatch) continue;
        const auto from = l.of.find(t.calls[r.send].pid);
        const auto to = l.of.find(t.calls[r.receive].pid);
        if (from == l.of.end() || to == l.of.end()) continue;
        const double y0 = from->second + (from->second > to->second ? -kBar : kBar);
        const double y1 = to->second + (from->second > to->second ? kBar : -kBar);
        // One line per record, from its send to its receive.
        records.text += num(at_ms(m, r.sent_at)) + " " + num(y0) + "\n" + num(at_ms(m, r.received_at)) + " " +
                        num(y1) + "\n\n";
    }
    for (const std::size_t i : m.failures) {
        const Call& c = t.calls[i];
        const auto lane = l.of.find(c.pid);
        if (lane != l.of.end()) {
            (expected_failure(m, i) ? expected : failed).text += num(at_ms(m, c.start)) + " " + std::to_string(lane->second) + "\n";
        }
    }
    std::string depth;
    for (const Step& s : m.depth) depth += num(at_ms(m, s.at)) + " " + std::to_string(s.depth) + "\n";
    depth += num(at_ms(m, m.finish)) + " " + std::to_string(m.depth.empty() ? 0 : m.depth.back().depth) + "\n";

    const double span = std::max(at_ms(m, m.finish), 0.001);
    const int nlanes = std::max<int>(static_cast<int>(l.labels.size()), 1);
    const int top = std::max(m.capacity, largest_depth(m).depth);
    const std::vector<Window> windows = busy_windows(m);

    // The whole run above, each busy window below it at a scale of its own.
    constexpr int kWidth = 1000;
    constexpr int kOverview = 600;
    constexpr int kZoom = 340;
    const int height = kOverview + kZoom * static_cast<int>(windows.size());
    const auto y = [height](int px) { return num(1.0 - static_cast<double>(px) / height); };
    Plot p;
    std::string g;
    g += "set terminal svg size " + std::to_string(kWidth) + "," + std::to_string(height) +
         " dynamic font 'sans,12' background rgb 'white' noenhanced\n";
    g += "set output " + quoted(svg_name) + "\n";
    std::string title = "serveur-trace, scenario " + a.scenario + ": " + a.how;
    if (!a.recorder.empty()) title += ", recorded by " + a.recorder;
    if (a.cut_short) title += " (cut short)";
    if (m.lost > 0) title += " (" + std::to_string(m.lost) + " events lost: not whole)";
    g += "set multiplot title " + quoted(title) + "\n";
    g += "set lmargin at screen 0.10\nset rmargin at screen 0.70\n";
    g += "set grid xtics lc rgb '#e0e0e0'\n";
    g += "set style fill solid 1.0 noborder\n";

    std::string lane_tics = "set ytics (";
    for (std::size_t i = 0; i < l.labels.size(); ++i) {
        lane_tics += (i == 0 ? "" : ", ") + quoted(l.labels[i]) + " " + std::to_string(nlanes - static_cast<int>(i));
    }
    lane_tics += ")\n";
    std::string data_clauses;  // the data, untitled
    std::string key_clauses;   // every kind in the legend, whether it happened or not
    // The legend: every kind, whether it happened or not (the launcher's
    // only where it ran); the data drawn in an order where the thinner
    // bars and the marks lie over the wider bars.
    const bool launched = std::any_of(m.processes.begin(), m.processes.end(),
                                      [](const Process& q) { return q.role == Role::launcher; });
    // The lanes' kinds beside the lanes, the lines' and the marks' beside
    // the depth, whose legend has room.
    std::vector<Series*> keyed = {&running, &calls, &send, &receive, &send_marks, &pausing};
    if (m.kernel) keyed = {&running, &moves, &runnable, &send, &receive, &send_marks, &pausing};
    if (launched) keyed.push_back(&waits);
    std::vector<Series*> keyed_below;
    if (launched) keyed_below.push_back(&starts);
    for (Series* s : {&records, &failed, &expected}) keyed_below.push_back(s);
    if (m.kernel) keyed_below.push_back(&wakes);
    for (const Series* s : keyed) {
        if (!key_clauses.empty()) key_clauses += ", \\\n     ";
        key_clauses += "keyentry " + std::string(s->key) + " title " + quoted(s->title);
    }
    std::string keys_below;
    for (const Series* s : keyed_below) {
        keys_below += "keyentry " + std::string(s->key) + " title " + quoted(s->title) + ", \\\n     ";
    }
    // (strace's running spans each program's life, behind the rest; the
    // kernel's states follow each other, over the blocked calls' bars.)
    std::vector<Series*> drawn = {&running, &calls, &send, &receive, &pausing, &waits};
    if (m.kernel) drawn = {&pausing, &send, &receive, &waits, &running, &runnable};
    for (Series* s : {&records, &starts, &wakes, &failed, &expected, &send_marks, &receive_marks, &moves}) {
        drawn.push_back(s);
    }
    for (Series* s : drawn) {
        if (s->text.empty()) continue;
        data_clauses += ", \\\n     " + quoted(s->file) + " " + s->style + " notitle";
        p.data.push_back({s->file, s->text});
    }
    // The CPUs' numbers, for each section at its own scale.
    const auto cpu_clause = [&](const std::string& file, double from, double to, int width) {
        const std::string text = cpu_labels(m, l, cpu_moved, from, to, width);
        if (text.empty()) return std::string();
        p.data.push_back({file, text});
        return ", \\\n     " + quoted(file) + " using 1:2:3 with labels left offset char 0.6,0 font ',8' notitle";
    };
    p.data.push_back({"depth.dat", depth});
    // No depth drawn where the record lost events, no capacity line where
    // it is not known.
    const std::string capacity_line = m.capacity_known ? ", \\\n     " + std::to_string(m.capacity) +
                                                             " with lines dt 2 lw 1.5 lc rgb '#d62728' title " +
                                                             quoted("capacity " + std::to_string(m.capacity))
                                                       : std::string();
    const std::string depth_plot =
        (m.lost > 0 ? std::string("NaN lw 2 lc rgb '#2a9d3f' title 'queue depth not known: events lost'")
                    : std::string("'depth.dat' using 1:2 with steps lw 2 lc rgb '#2a9d3f' title 'queue depth'")) +
        capacity_line + "\n";

    // One section: the lanes with the records between them, then the depth
    // under the capacity line, over [from, to] ms.
    const auto section = [&](double from, double to, Band lanes_band, Band depth_band, bool keyed,
                             const std::string& labels) {
        g += "set xrange [" + num(from) + ":" + num(to) + "]\n";
        g += "set tmargin at screen " + y(lanes_band.top) + "\nset bmargin at screen " + y(lanes_band.bottom) + "\n";
        g += "set yrange [0.4:" + std::to_string(nlanes) + ".6]\n" + lane_tics;
        g += "set format x ''\nunset xlabel\nunset ylabel\n";
        if (keyed) {
            g += "set key at screen 0.72," + y(lanes_band.top) + " left top Left reverse samplen 2 spacing 1.2\n";
            // An empty function: gnuplot draws no panel of legend entries alone.
            g += "plot " + key_clauses + data_clauses + labels + ", \\\n     1/0 notitle\n";
        } else {
            g += "unset key\nplot 1/0 notitle" + data_clauses + labels + "\n";
        }
        g += "set tmargin at screen " + y(depth_band.top) + "\nset bmargin at screen " + y(depth_band.bottom) + "\n";
        // Below 0 a little, so that an empty queue shows as a line above the axis.
        g += "set yrange [-0.6:" + std::to_string(top + 1) + "]\nset ytics 0,2," + std::to_string(top) + "\n";
        g += "set format x '%g'\nset xlabel 'time since the first program started (ms)'\n";
        g += "set ylabel 'records in the queue'\n";
        if (keyed) {
            g += "set key at screen 0.72," + y(depth_band.top) + " left top Left reverse samplen 2 spacing 1.2\n";
        } else {
            g += "unset key\n";
        }
        g += "plot " + (keyed ? keys_below : std::string()) + depth_plot;
    };

    // The whole run, each window's range shaded on it with its letter.
    std::string marks;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const std::string letter(1, static_cast<char>('A' + k));
        marks += "set object " + std::to_string(k + 1) + " rect from " + num(windows[k].from) + ", graph 0 to " +
                 num(windows[k].to) + ", graph 1 behind fc rgb '#dde6f5' fs solid 1.0 noborder\n";
        marks += "set label " + std::to_string(k + 1) + " " + quoted(letter) + " at " +
                 num((windows[k].from + windows[k].to) / 2) + ", graph 1.04 center font 'sans,12'\n";
    }
    g += marks;
    section(0, span, {50, 290}, {330, 540}, true, cpu_clause("cpus.dat", 0, span, kWidth * 60 / 100));
    // The windows below, over the whole width (the legend is the run's).
    if (!windows.empty()) g += "unset object\nunset label\nset rmargin at screen 0.97\n";
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const Window& w = windows[k];
        const int at = kOverview + kZoom * static_cast<int>(k);
        char head[160];
        (void)std::snprintf(head, sizeof head, "%c: %.3f to %.3f ms, %d changes of depth between %d and %d",
                            static_cast<char>('A' + k), w.from, w.to, w.changes, w.low, w.high);
        g += "set label 100 " + quoted(head) + " at screen 0.10," + y(at + 12) + " left font 'sans,12'\n";
        section(w.from, w.to, {at + 25, at + 175}, {at + 190, at + 290}, false,
                cpu_clause(std::string("cpus-") + static_cast<char>('A' + k) + ".dat", w.from, w.to, kWidth * 87 / 100));
        g += "unset label 100\n";
    }
    g += "unset multiplot\n";
    p.script = g;
    return p;
}

}  // namespace trace
