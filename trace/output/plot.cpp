// run.svg: the gnuplot script that draws the picture's data files: the
// whole run above (the lanes with the records between them, the queue's
// depth under its capacity, the legend), the close-ups below it. Uses the
// model only.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "output/plot_data.h"

namespace trace {

namespace {

using picture::Drawing;
using picture::Lanes;
using picture::Series;
using picture::at_ms;
using picture::num;
using picture::quoted;

// The whole run above, each busy window below it at a scale of its own.
constexpr int kWidth = 1000;
constexpr int kOverview = 600;
constexpr int kZoom = 340;

// Where a band of the picture lies, in pixels from its top.
struct Band {
    int top;
    int bottom;
};

// What every section of the script draws alike.
struct Sections {
    int height = 0;             // of the whole picture, in pixels
    int lanes = 1;
    int top = 0;                // the depth's axis goes up to it
    std::string lane_tics;
    std::string key_clauses;    // the lanes' kinds in the legend
    std::string keys_below;     // the lines' and the marks' kinds, beside the depth
    std::string data_clauses;   // the data, untitled
    std::string depth_plot;

    // A height in pixels from the top as a screen coordinate.
    std::string y(int px) const { return num(1.0 - static_cast<double>(px) / height); }
};

// The terminal, the output and the title over the whole picture.
std::string heading(const Model& m, const About& a, const std::string& svg_name, int height) {
    std::string g = "set terminal svg size " + std::to_string(kWidth) + "," + std::to_string(height) +
                    " dynamic font 'sans,12' background rgb 'white' noenhanced\n";
    g += "set output " + quoted(svg_name) + "\n";
    std::string title = a.command.empty() ? "serveur-trace, scenario " + a.scenario + ": " + a.how
                                          : "serveur-trace: " + a.command;
    if (!a.recorder.empty()) title += ", recorded by " + a.recorder;
    if (a.cut_short) title += " (cut short)";
    if (m.lost > 0) title += " (" + std::to_string(m.lost) + " events lost: not whole)";
    g += "set multiplot title " + quoted(title) + "\n";
    g += "set lmargin at screen 0.10\nset rmargin at screen 0.70\n";
    g += "set grid xtics lc rgb '#e0e0e0'\n";
    return g + "set style fill solid 1.0 noborder\n";
}

// The lanes' names on the y axis, from the top.
std::string lane_tics(const Lanes& l, int lanes) {
    std::string tics = "set ytics (";
    for (std::size_t i = 0; i < l.labels.size(); ++i) {
        tics += (i == 0 ? "" : ", ") + quoted(l.labels[i]) + " " + std::to_string(lanes - static_cast<int>(i));
    }
    return tics + ")\n";
}

// The legend: every kind, whether it happened or not (the launcher's only
// where it ran); the lanes' kinds beside the lanes, the lines' and the
// marks' beside the depth, whose legend has room.
void legend(const Model& m, Drawing& d, Sections& s) {
    const bool launched = std::any_of(m.processes.begin(), m.processes.end(),
                                      [](const Process& q) { return q.role == Role::launcher; });
    std::vector<Series*> keyed = {&d.running, &d.calls, &d.send, &d.receive, &d.send_marks, &d.pausing};
    if (m.kernel) keyed = {&d.running, &d.moves, &d.runnable, &d.send, &d.receive, &d.send_marks, &d.pausing};
    if (launched) keyed.push_back(&d.waits);
    std::vector<Series*> keyed_below;
    if (launched) keyed_below.push_back(&d.starts);
    for (Series* x : {&d.records, &d.failed, &d.expected}) keyed_below.push_back(x);
    if (m.kernel) keyed_below.push_back(&d.wakes);
    for (const Series* x : keyed) {
        if (!s.key_clauses.empty()) s.key_clauses += ", \\\n     ";
        s.key_clauses += "keyentry " + std::string(x->key) + " title " + quoted(x->title);
    }
    for (const Series* x : keyed_below) {
        s.keys_below += "keyentry " + std::string(x->key) + " title " + quoted(x->title) + ", \\\n     ";
    }
}

// The series that hold data, as the plot's clauses and its files, in an
// order where the thinner bars and the marks lie over the wider bars.
// (strace's running spans each program's life, behind the rest; the
// kernel's states follow each other, over the blocked calls' bars.)
std::string data_clauses(const Model& m, Drawing& d, Plot& p) {
    std::vector<Series*> drawn = {&d.running, &d.calls, &d.send, &d.receive, &d.pausing, &d.waits};
    if (m.kernel) drawn = {&d.pausing, &d.send, &d.receive, &d.waits, &d.running, &d.runnable};
    for (Series* x : {&d.records, &d.starts, &d.wakes, &d.failed, &d.expected, &d.send_marks, &d.receive_marks,
                      &d.moves}) {
        drawn.push_back(x);
    }
    std::string clauses;
    for (const Series* x : drawn) {
        if (x->text.empty()) continue;
        clauses += ", \\\n     " + quoted(x->file) + " " + x->style + " notitle";
        p.data.push_back({x->file, x->text});
    }
    return clauses;
}

// The depth, with the capacity's line: no depth drawn where the record
// lost events, no capacity line where it is not known.
std::string depth_plot(const Model& m) {
    const std::string capacity_line = m.capacity_known ? ", \\\n     " + std::to_string(m.capacity) +
                                                             " with lines dt 2 lw 1.5 lc rgb '#d62728' title " +
                                                             quoted("capacity " + std::to_string(m.capacity))
                                                       : std::string();
    return (m.lost > 0 ? std::string("NaN lw 2 lc rgb '#2a9d3f' title 'queue depth not known: events lost'")
                       : std::string("'depth.dat' using 1:2 with steps lw 2 lc rgb '#2a9d3f' title 'queue depth'")) +
           capacity_line + "\n";
}

// The CPUs' numbers of a section at its own scale, as a file of their own
// and the clause that writes them ("" where there are none).
std::string cpu_clause(const Model& m, const Lanes& l, const Drawing& d, Plot& p, const std::string& file,
                       double from, double to, int width) {
    const std::string text = picture::cpu_labels(m, l, d.cpu_moved, from, to, width);
    if (text.empty()) return std::string();
    p.data.push_back({file, text});
    return ", \\\n     " + quoted(file) + " using 1:2:3 with labels left offset char 0.6,0 font ',8' notitle";
}

// One section: the lanes with the records between them, then the depth
// under the capacity line, over [from, to] ms.
std::string section(const Sections& s, double from, double to, Band lanes_band, Band depth_band, bool keyed,
                    const std::string& labels) {
    std::string g = "set xrange [" + num(from) + ":" + num(to) + "]\n";
    g += "set tmargin at screen " + s.y(lanes_band.top) + "\nset bmargin at screen " + s.y(lanes_band.bottom) + "\n";
    g += "set yrange [0.4:" + std::to_string(s.lanes) + ".6]\n" + s.lane_tics;
    g += "set format x ''\nunset xlabel\nunset ylabel\n";
    if (keyed) {
        g += "set key at screen 0.72," + s.y(lanes_band.top) + " left top Left reverse samplen 2 spacing 1.2\n";
        // An empty function: gnuplot draws no panel of legend entries alone.
        g += "plot " + s.key_clauses + s.data_clauses + labels + ", \\\n     1/0 notitle\n";
    } else {
        g += "unset key\nplot 1/0 notitle" + s.data_clauses + labels + "\n";
    }
    g += "set tmargin at screen " + s.y(depth_band.top) + "\nset bmargin at screen " + s.y(depth_band.bottom) + "\n";
    // Below 0 a little, so that an empty queue shows as a line above the axis.
    g += "set yrange [-0.6:" + std::to_string(s.top + 1) + "]\nset ytics 0,2," + std::to_string(s.top) + "\n";
    g += "set format x '%g'\nset xlabel 'time since the first program started (ms)'\n";
    g += "set ylabel 'records in the queue'\n";
    if (keyed) {
        g += "set key at screen 0.72," + s.y(depth_band.top) + " left top Left reverse samplen 2 spacing 1.2\n";
    } else {
        g += "unset key\n";
    }
    return g + "plot " + (keyed ? s.keys_below : std::string()) + s.depth_plot;
}

// Each window's range shaded on the whole run, with its letter.
std::string window_marks(const std::vector<Window>& windows) {
    std::string marks;
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const std::string letter(1, static_cast<char>('A' + k));
        marks += "set object " + std::to_string(k + 1) + " rect from " + num(windows[k].from) + ", graph 0 to " +
                 num(windows[k].to) + ", graph 1 behind fc rgb '#dde6f5' fs solid 1.0 noborder\n";
        marks += "set label " + std::to_string(k + 1) + " " + quoted(letter) + " at " +
                 num((windows[k].from + windows[k].to) / 2) + ", graph 1.04 center font 'sans,12'\n";
    }
    return marks;
}

// The windows below the whole run, over the whole width (the legend is the
// run's), each headed by its letter and what changes in it.
std::string close_ups(const Model& m, const Lanes& l, const Drawing& d, const Sections& s,
                      const std::vector<Window>& windows, Plot& p) {
    std::string g;
    if (!windows.empty()) g += "unset object\nunset label\nset rmargin at screen 0.97\n";
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const Window& w = windows[k];
        const int at = kOverview + kZoom * static_cast<int>(k);
        char head[160];
        (void)std::snprintf(head, sizeof head, "%c: %.3f to %.3f ms, %d changes of depth between %d and %d",
                            static_cast<char>('A' + k), w.from, w.to, w.changes, w.low, w.high);
        g += "set label 100 " + quoted(head) + " at screen 0.10," + s.y(at + 12) + " left font 'sans,12'\n";
        g += section(s, w.from, w.to, {at + 25, at + 175}, {at + 190, at + 290}, false,
                     cpu_clause(m, l, d, p, std::string("cpus-") + static_cast<char>('A' + k) + ".dat", w.from, w.to,
                                kWidth * 87 / 100));
        g += "unset label 100\n";
    }
    return g;
}

}  // namespace

Plot plot(const Trace& t, const Model& m, const About& a, const std::string& svg_name) {
    const Lanes l = picture::lanes(m);
    Drawing d = picture::draw(t, m, l);
    const std::vector<Window> windows = busy_windows(m);
    Plot p;
    Sections s;
    s.height = kOverview + kZoom * static_cast<int>(windows.size());
    s.lanes = std::max<int>(static_cast<int>(l.labels.size()), 1);
    s.top = std::max(m.capacity, largest_depth(m).depth);
    s.lane_tics = lane_tics(l, s.lanes);
    legend(m, d, s);
    s.data_clauses = data_clauses(m, d, p);
    p.data.push_back({"depth.dat", picture::depth_data(m)});
    s.depth_plot = depth_plot(m);
    const double span = std::max(at_ms(m, m.finish), 0.001);
    p.script = heading(m, a, svg_name, s.height) + window_marks(windows);
    p.script += section(s, 0, span, {50, 290}, {330, 540}, true,
                        cpu_clause(m, l, d, p, "cpus.dat", 0, span, kWidth * 60 / 100));
    p.script += close_ups(m, l, d, s, windows, p) + "unset multiplot\n";
    return p;
}

}  // namespace trace
