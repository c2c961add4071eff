#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "model.h"
#include "outputs.h"
#include "events.h"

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

// One lane per producer and consumer process, producers above.
Lanes lanes(const Model& m) {
    std::vector<const Process*> order;
    for (const Role r : {Role::producer, Role::consumer}) {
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

struct Series {
    const char* file;
    const char* style;   // how gnuplot draws it
    const char* key;     // its sample in the legend
    std::string title;
    std::string text;
};

// Whether a blocked span lies in a send or a receive (`call`).
bool blocked_in(const Trace& t, const Model& m, const Span& sp, std::size_t& call) {
    for (const std::size_t i : m.queue_calls) {
        const Call& c = t.calls[i];
        if (c.pid == sp.pid && c.start <= sp.from && sp.from <= m.ends[i]) {
            call = i;
            return true;
        }
    }
    return false;
}

}  // namespace

Plot plot(const Trace& t, const Model& m, const About& a, const std::string& svg_name) {
    const Lanes l = lanes(m);
    Series running{"running.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#c8c8c8'",
                   "with boxes fc rgb '#c8c8c8'", "running", ""};
    Series send{"send.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#d62728'",
                "with boxes fc rgb '#d62728'", "blocked in send (queue full)", ""};
    Series receive{"receive.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#1f77b4'",
                   "with boxes fc rgb '#1f77b4'", "blocked in receive (queue empty)", ""};
    Series pausing{"pause.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#f2b134'",
                   "with boxes fc rgb '#f2b134'", "pausing between queue calls", ""};
    Series records{"records.dat", "using 1:2:3:4 with vectors nohead lw 0.8 lc rgb '#606060'",
                   "with lines lw 0.8 lc rgb '#606060'", "a record, from its send to its receive", ""};
    Series failed{"failed.dat", "using 1:2 with points pt 2 ps 1.2 lw 2 lc rgb '#000000'",
                  "with points pt 2 ps 1.2 lw 2 lc rgb '#000000'", "failed queue call", ""};
    Series runnable{"runnable.dat", "using 1:2:3:4:5:6 with boxxyerror fc rgb '#9467bd'",
                    "with boxes fc rgb '#9467bd'", "runnable, waiting for a CPU", ""};
    Series wakes{"wakes.dat", "using 1:2:3:4 with vectors head filled size screen 0.008,20 lw 1.2 lc rgb '#e377c2'",
                 "with lines lw 1.2 lc rgb '#e377c2'", "a wake-up, from waker to woken", ""};
    std::string labels;
    if (m.kernel) {
        // The kernel's record: each program's four states, the CPU it ran
        // on written over the wider runs, and the wake-ups.
        running.title = "running (on the CPU written over it)";
        pausing.title = "asleep in its pause";
        const double wide = std::max(at_ms(m, m.finish), 0.001) / 40;
        for (const Span& sp : m.spans) {
            const auto lane = l.of.find(sp.pid);
            if (lane == l.of.end()) continue;
            std::size_t call = 0;
            Series& s = sp.state == CpuState::running    ? running
                        : sp.state == CpuState::runnable ? runnable
                        : sp.state == CpuState::asleep   ? pausing
                        : blocked_in(t, m, sp, call) && t.calls[call].name == "mq_timedsend" ? send
                                                                                            : receive;
            s.text += bar(m, lane->second, sp.from, sp.to, sp.state == CpuState::running ? 0.18 : 0.3);
            if (sp.state == CpuState::running && at_ms(m, sp.to) - at_ms(m, sp.from) >= wide) {
                labels += "set label " + quoted(std::to_string(sp.cpu)) + " at " +
                          num((at_ms(m, sp.from) + at_ms(m, sp.to)) / 2) + "," + std::to_string(lane->second) +
                          " center front font ',8'\n";
            }
        }
        for (const WakeUp& u : m.wakeups) {
            if (!u.found || u.killed) continue;
            const auto from = l.of.find(u.by);
            const auto to = l.of.find(t.calls[u.call].pid);
            if (from == l.of.end() || to == l.of.end() || from == to) continue;
            const double down = from->second > to->second ? -1 : 1;
            const double x0 = at_ms(m, u.at);
            const double y0 = from->second + 0.3 * down;
            const double y1 = to->second - 0.3 * down;
            wakes.text += num(x0) + " " + num(y0) + " " + num(at_ms(m, u.ran ? u.ran_at : u.at) - x0) + " " +
                          num(y1 - y0) + "\n";
        }
    } else {
        for (const Process& p : m.processes) {
            const auto lane = l.of.find(p.pid);
            if (lane != l.of.end()) running.text += bar(m, lane->second, p.start, p.end, 0.18);
        }
        for (const Interval& iv : m.intervals) {
            const auto lane = l.of.find(iv.pid);
            if (lane == l.of.end()) continue;
            Series& s = iv.state == State::pausing        ? pausing
                        : iv.state == State::blocked_send ? send
                                                          : receive;
            s.text += bar(m, lane->second, iv.from, iv.to, 0.3);
        }
    }
    for (const Record& r : m.records) {
        if (!r.received || r.mismatch) continue;
        const auto from = l.of.find(t.calls[r.send].pid);
        const auto to = l.of.find(t.calls[r.receive].pid);
        if (from == l.of.end() || to == l.of.end()) continue;
        const double y0 = from->second + (from->second > to->second ? -0.3 : 0.3);
        const double y1 = to->second + (from->second > to->second ? 0.3 : -0.3);
        const double x0 = at_ms(m, r.sent_at);
        records.text += num(x0) + " " + num(y0) + " " + num(at_ms(m, r.received_at) - x0) + " " +
                        num(y1 - y0) + "\n";
    }
    for (const std::size_t i : m.failures) {
        const Call& c = t.calls[i];
        const auto lane = l.of.find(c.pid);
        if (lane != l.of.end()) failed.text += num(at_ms(m, c.start)) + " " + std::to_string(lane->second) + "\n";
    }
    std::string depth;
    for (const Step& s : m.depth) depth += num(at_ms(m, s.at)) + " " + std::to_string(s.depth) + "\n";
    depth += num(at_ms(m, m.finish)) + " " + std::to_string(m.depth.empty() ? 0 : m.depth.back().depth) + "\n";

    const double span = std::max(at_ms(m, m.finish), 0.001);
    const int nlanes = std::max<int>(static_cast<int>(l.labels.size()), 1);
    const int top = std::max(m.capacity, largest_depth(m).depth);
    Plot p;
    std::string g;
    g += "set terminal svg size 1000,600 dynamic font 'sans,12' background rgb 'white' noenhanced\n";
    g += "set output " + quoted(svg_name) + "\n";
    std::string title = "serveur-trace, scenario " + a.scenario + ": " + a.how;
    if (!a.recorder.empty()) title += ", recorded by " + a.recorder;
    if (a.cut_short) title += " (cut short)";
    if (m.lost > 0) title += " (" + std::to_string(m.lost) + " events lost: not whole)";
    g += "set multiplot title " + quoted(title) + "\n";
    g += "set lmargin at screen 0.10\nset rmargin at screen 0.70\n";
    g += "set xrange [0:" + num(span) + "]\nset grid xtics lc rgb '#e0e0e0'\n";
    g += "set key at screen 0.72,0.90 left top Left reverse samplen 2 spacing 1.2\n";
    g += "set style fill solid 1.0 noborder\n";
    // The lanes, and the records between them.
    g += "set tmargin at screen 0.90\nset bmargin at screen 0.50\n";
    g += "set yrange [0.4:" + std::to_string(nlanes) + ".6]\nset ytics (";
    for (std::size_t i = 0; i < l.labels.size(); ++i) {
        g += (i == 0 ? "" : ", ") + quoted(l.labels[i]) + " " + std::to_string(nlanes - static_cast<int>(i));
    }
    g += ")\nset format x ''\n";
    // The legend shows every kind, whether it happened or not, in the
    // style of a sample; the data are drawn untitled.
    std::string clauses;
    std::vector<Series*> all = {&running, &send, &receive, &pausing, &records, &failed};
    if (m.kernel) {
        all.insert(all.begin() + 1, &runnable);
        all.push_back(&wakes);
    }
    g += labels;
    for (Series* s : all) {
        if (!clauses.empty()) clauses += ", \\\n     ";
        clauses += "keyentry " + std::string(s->key) + " title " + quoted(s->title);
        if (s->text.empty()) continue;
        clauses += ", \\\n     " + quoted(s->file) + " " + s->style + " notitle";
        p.data.push_back({s->file, s->text});
    }
    // An empty function: gnuplot draws no panel of legend entries alone.
    g += "plot " + clauses + ", \\\n     1/0 notitle\n";
    if (!labels.empty()) g += "unset label\n";
    // The depth under the capacity line.
    g += "set tmargin at screen 0.45\nset bmargin at screen 0.10\n";
    g += "set key at screen 0.72,0.45 left top Left reverse samplen 2 spacing 1.2\n";
    // Below 0 a little, so that an empty queue shows as a line above the axis.
    g += "set yrange [-0.6:" + std::to_string(top + 1) + "]\nset ytics 0,2," + std::to_string(top) + "\n";
    g += "set format x '%g'\nset xlabel 'time since the first program started (ms)'\n";
    g += "set ylabel 'records in the queue'\n";
    p.data.push_back({"depth.dat", depth});
    g += "plot 'depth.dat' using 1:2 with steps lw 2 lc rgb '#2a9d3f' title 'queue depth', \\\n     " +
         std::to_string(m.capacity) + " with lines dt 2 lw 1.5 lc rgb '#d62728' title " +
         quoted("capacity " + std::to_string(m.capacity)) + "\n";
    g += "unset multiplot\n";
    p.script = g;
    return p;
}

}  // namespace trace
