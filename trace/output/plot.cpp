// run.svg: the gnuplot script that draws the picture's data files: the
// whole run above (the lanes with the records between them, the queue's
// depth under its capacity, the legend), the close-ups below it. Uses the
// model only.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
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

// Where a band of the picture lies, in pixels from its top.
struct Band {
    int top;
    int bottom;
};

// A section's bands: its lanes, then each queue's depth under them.
struct Bands {
    Band lanes{0, 0};
    std::vector<Band> depths;
    int bottom = 0;    // of the section, with its time axis
};

// How a section is laid out, in pixels.
struct Measures {
    int top;          // from where it starts to its lanes
    int lanes;        // the lanes' least height
    int lane;         // each lane's, where they are many
    int below_lanes;  // between the lanes and the first depth
    int one_depth;    // the run's one queue's depth
    int depth;        // each queue's, of several
    int between;      // between two depths
    int axis;         // under the last: the time axis
};
// The whole run: 240 pixels of lanes and 210 of depth for a run of a few
// programs on one queue; 28 pixels a lane and 130 a queue for more.
constexpr Measures kWhole{50, 240, 28, 40, 210, 130, 25, 60};
// A close-up, under its heading: 150 pixels of lanes and 100 of depth, or
// 20 a lane and 70 a queue for more.
constexpr Measures kCloseUp{25, 150, 20, 15, 100, 70, 15, 50};

// A section's bands from `at` pixels on.
Bands bands(const Measures& x, int at, int lanes, std::size_t queues) {
    Bands b;
    b.lanes = {at + x.top, at + x.top + std::max(x.lanes, x.lane * lanes)};
    int y = b.lanes.bottom + x.below_lanes;
    for (std::size_t k = 0; k < queues; ++k) {
        const int px = queues == 1 ? x.one_depth : x.depth;
        b.depths.push_back({y, y + px});
        y += px + x.between;
    }
    b.bottom = (b.depths.empty() ? b.lanes.bottom : b.depths.back().bottom) + x.axis;
    return b;
}

// A queue's depth plot as the sections draw it.
struct DepthPlot {
    std::string clause;   // the depth and its capacity's line
    int top = 0;          // the axis goes up to it
    std::vector<Step> changes;
    std::string name;     // "" for the run's one queue
};

// What every section of the script draws alike.
struct Sections {
    int height = 0;             // of the whole picture, in pixels
    int lanes = 1;
    std::string lane_tics;
    std::string key_clauses;    // the lanes' kinds in the legend
    std::string keys_below;     // the lines' and the marks' kinds, beside the depth
    std::string data_clauses;   // the data, untitled
    std::vector<std::string> left_out;  // what the picture does not draw, a line each
    std::vector<DepthPlot> depths;

    // A height in pixels from the top as a screen coordinate.
    std::string y(int px) const { return num(1.0 - static_cast<double>(px) / height); }
};

// The terminal, the output and the title over the whole picture.
// The left margin holds the lanes' longest label (`longest` characters of
// about 7 pixels at this font), a tenth of the width at least.
std::string heading(const Model& m, const About& a, const std::string& svg_name, int height, std::size_t longest) {
    std::string g = "set terminal svg size " + std::to_string(kWidth) + "," + std::to_string(height) +
                    " dynamic font 'sans,12' background rgb 'white' noenhanced\n";
    g += "set output " + quoted(svg_name) + "\n";
    std::string title = a.command.empty() ? "serveur-trace, scenario " + a.scenario + ": " + a.how
                                          : "serveur-trace: " + a.command;
    if (!a.recorder.empty()) title += ", recorded by " + a.recorder;
    if (a.cut_short) title += " (cut short)";
    if (m.lost > 0) title += " (" + std::to_string(m.lost) + " events lost: not whole)";
    g += "set multiplot title " + quoted(title) + "\n";
    const int left_px = std::max(100, static_cast<int>(longest) * 7 + 16);
    char left[16];
    (void)std::snprintf(left, sizeof left, left_px == 100 ? "%.2f" : "%.3f", static_cast<double>(left_px) / kWidth);
    g += std::string("set lmargin at screen ") + left + "\nset rmargin at screen 0.70\n";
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

// The legend: every kind, whether it happened or not (the starts and the
// waits for a child only where a launcher ran or they happened); the
// lanes' kinds beside the lanes, the lines' and the marks' beside the
// first depth, whose legend has room.
void legend(const Model& m, Drawing& d, Sections& s) {
    const bool launched = std::any_of(m.processes.begin(), m.processes.end(),
                                      [](const Process& q) { return q.role == Role::launcher; });
    std::vector<Series*> keyed = {&d.running, &d.calls, &d.send, &d.receive, &d.send_marks, &d.pausing};
    if (m.kernel) keyed = {&d.running, &d.moves, &d.runnable, &d.send, &d.receive, &d.send_marks, &d.pausing};
    if (launched || !d.waits.text.empty()) keyed.push_back(&d.waits);
    std::vector<Series*> keyed_below;
    if (launched || !d.starts.text.empty()) keyed_below.push_back(&d.starts);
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

// A queue's depth, with its capacity's line, from data file `file`: no
// depth drawn where the record lost events, no capacity line where it is
// not known. The run's one queue is "the queue"; of several, each is named.
DepthPlot depth_plot(const Model& m, const picture::Depth& d, const std::string& file, bool one, double column,
                     bool& thinned, Plot& p) {
    DepthPlot out;
    out.name = one ? std::string() : d.name;
    out.changes = *d.steps;
    out.top = d.capacity;
    for (const Step& x : *d.steps) out.top = std::max(out.top, x.depth);
    const std::string capacity_line = d.capacity_known ? ", \\\n     " + std::to_string(d.capacity) +
                                                             " with lines dt 2 lw 1.5 lc rgb '#d62728' title " +
                                                             quoted("capacity " + std::to_string(d.capacity))
                                                       : std::string();
    const std::string what = one ? std::string("queue depth") : "depth of " + d.name;
    out.clause = (m.lost > 0 ? "NaN lw 2 lc rgb '#2a9d3f' title " + quoted(what + " not known: events lost")
                             : quoted(file) + " using 1:2 with steps lw 2 lc rgb '#2a9d3f' title " + quoted(what)) +
                 capacity_line + "\n";
    p.data.push_back({file, picture::thin_depth(picture::depth_data(m, *d.steps), column, thinned)});
    return out;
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

// The lanes of a section, with the records between them, over [from, to]
// ms; in the whole run, with the legend and what it leaves out.
std::string lanes_part(const Sections& s, double from, double to, Band band, bool keyed, const std::string& labels) {
    std::string g = "set xrange [" + num(from) + ":" + num(to) + "]\n";
    g += "set tmargin at screen " + s.y(band.top) + "\nset bmargin at screen " + s.y(band.bottom) + "\n";
    g += "set yrange [0.4:" + std::to_string(s.lanes) + ".6]\n" + s.lane_tics;
    g += "set format x ''\nunset xlabel\nunset ylabel\n";
    if (!keyed) return g + "unset key\nplot 1/0 notitle" + s.data_clauses + labels + "\n";
    g += "set key at screen 0.72," + s.y(band.top) + " left top Left reverse samplen 2 spacing 1.2\n";
    // What is left out, under the legend (of eight entries at most).
    for (std::size_t k = 0; k < s.left_out.size(); ++k) {
        g += "set label " + std::to_string(97 + k) + " " + quoted(s.left_out[k]) + " at screen 0.72," +
             s.y(band.top + 185 + 16 * static_cast<int>(k)) + " left font 'sans,11' tc rgb '#b00000'\n";
    }
    // An empty function: gnuplot draws no panel of legend entries alone.
    g += "plot " + s.key_clauses + s.data_clauses + labels + ", \\\n     1/0 notitle\n";
    for (std::size_t k = 0; k < s.left_out.size(); ++k) g += "unset label " + std::to_string(97 + k) + "\n";
    return g;
}

// The steps of a depth for its axis: every second record for the run's
// one queue, else as many as its band has room for (one each 20 pixels).
int tic_step(const DepthPlot& d, Band band) {
    if (d.name.empty()) return 2;
    const int room = std::max(2, (band.bottom - band.top) / 20);
    return std::max(1, (d.top + room - 2) / (room - 1));
}

// A queue's depth under the lanes, the time axis under the last one; in
// the whole run, each with its legend, the lines' and the marks' beside
// the first.
std::string depth_part(const Sections& s, const DepthPlot& d, Band band, bool last, bool keyed, bool first) {
    std::string g = "set tmargin at screen " + s.y(band.top) + "\nset bmargin at screen " + s.y(band.bottom) + "\n";
    // Below 0 a little, so that an empty queue shows as a line above the axis.
    g += "set yrange [-0.6:" + std::to_string(d.top + 1) + "]\nset ytics 0," + std::to_string(tic_step(d, band)) +
         "," + std::to_string(d.top) + "\n";
    g += last ? "set format x '%g'\nset xlabel 'time since the first program started (ms)'\n"
              : "set format x ''\nunset xlabel\n";
    const std::string name = d.name.size() > 16 ? d.name.substr(0, 15) + "~" : d.name;
    g += "set ylabel " + quoted(d.name.empty() ? std::string("records in the queue") : keyed ? "records in " + name : name) +
         "\n";
    if (keyed) {
        g += "set key at screen 0.72," + s.y(band.top) + " left top Left reverse samplen 2 spacing 1.2\n";
    } else {
        g += "unset key\n";
    }
    return g + "plot " + (keyed && first ? s.keys_below : std::string()) + d.clause;
}

// One section over [from, to] ms: the lanes with the records between them,
// then the depths of `queues` (in Sections::depths) under them.
std::string section(const Sections& s, double from, double to, const Bands& b, const std::vector<std::size_t>& queues,
                    bool keyed, const std::string& labels) {
    std::string g = lanes_part(s, from, to, b.lanes, keyed, labels);
    for (std::size_t k = 0; k < queues.size(); ++k) {
        g += depth_part(s, s.depths[queues[k]], b.depths[k], k + 1 == queues.size(), keyed, k == 0);
    }
    return g;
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

// The queues a close-up draws: the run's one queue; of several, those whose
// depth changes within it.
std::vector<std::size_t> queues_within(const Sections& s, const Model& m, const Window& w) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < s.depths.size(); ++k) {
        const auto& steps = s.depths[k].changes;
        const bool changes = std::any_of(steps.begin() + (steps.empty() ? 0 : 1), steps.end(), [&](const Step& x) {
            return at_ms(m, x.at) >= w.from && at_ms(m, x.at) <= w.to;
        });
        if (s.depths.size() == 1 || changes) out.push_back(k);
    }
    return out;
}

// The windows below the whole run, from `at` pixels on, over the whole
// width (the legend is the run's), each headed by its letter and what
// changes in it.
std::string close_ups(const Model& m, const Lanes& l, const Drawing& d, const Sections& s,
                      const std::vector<Window>& windows, int at, Plot& p) {
    std::string g;
    if (!windows.empty()) g += "unset object\nunset label\nset rmargin at screen 0.97\n";
    for (std::size_t k = 0; k < windows.size(); ++k) {
        const Window& w = windows[k];
        const std::vector<std::size_t> queues = queues_within(s, m, w);
        const Bands b = bands(kCloseUp, at, s.lanes, queues.size());
        char head[160];
        if (s.depths.size() == 1) {
            (void)std::snprintf(head, sizeof head, "%c: %.3f to %.3f ms, %d changes of depth between %d and %d",
                                static_cast<char>('A' + k), w.from, w.to, w.changes, w.low, w.high);
        } else {
            (void)std::snprintf(head, sizeof head, "%c: %.3f to %.3f ms, %d changes of the queues' depths",
                                static_cast<char>('A' + k), w.from, w.to, w.changes);
        }
        g += "set label 100 " + quoted(head) + " at screen 0.10," + s.y(at + 12) + " left font 'sans,12'\n";
        g += section(s, w.from, w.to, b, queues, false,
                     cpu_clause(m, l, d, p, std::string("cpus-") + static_cast<char>('A' + k) + ".dat", w.from, w.to,
                                kWidth * 87 / 100));
        g += "unset label 100\n";
        at = b.bottom;
    }
    return g;
}

// What the picture leaves out, a line each, none for nothing: the
// processes last in the tree's order, the queues of the fewest records.
std::vector<std::string> left_out(std::size_t processes, std::size_t queues) {
    std::vector<std::string> lines;
    if (processes == 0 && queues == 0) return lines;
    lines.emplace_back("not drawn (see summary.txt):");
    if (processes > 0) {
        lines.push_back(std::to_string(processes) + (processes == 1 ? " more process" : " more processes") +
                        ", the last in the tree");
    }
    if (queues > 0) {
        lines.push_back(std::to_string(queues) + (queues == 1 ? " more queue" : " more queues") +
                        ", of the fewest records");
    }
    return lines;
}

// The width in ms of one pixel column of the finest section: the whole
// run's or a close-up's, whichever draws the fewest ms a pixel.
double finest_column(double span, const std::vector<Window>& windows) {
    double column = span / (static_cast<double>(kWidth) * 60.0 / 100.0);
    for (const Window& w : windows) column = std::min(column, (w.to - w.from) / (static_cast<double>(kWidth) * 87.0 / 100.0));
    return column;
}

}  // namespace

Plot plot(const Trace& t, const Model& m, const About& a, const std::string& svg_name) {
    const Lanes l = picture::lanes(t, m);
    Drawing d = picture::draw(t, m, l);
    const std::vector<Window> windows = busy_windows(m);
    const picture::Depths queues = picture::depths(m);
    const double span = std::max(at_ms(m, m.finish), 0.001);
    Plot p;
    Sections s;
    s.lanes = std::max<int>(static_cast<int>(l.labels.size()), 1);
    s.lane_tics = lane_tics(l, s.lanes);
    s.left_out = left_out(l.left_out, queues.left_out);
    const double column = finest_column(span, windows);
    for (std::string& line : picture::thin(d, column)) s.left_out.push_back(std::move(line));
    bool thinned = false;
    legend(m, d, s);
    s.data_clauses = data_clauses(m, d, p);
    std::vector<std::size_t> all;
    for (std::size_t k = 0; k < queues.drawn.size(); ++k) {
        const std::string file = k == 0 ? std::string("depth.dat") : "depth-" + std::to_string(k + 1) + ".dat";
        s.depths.push_back(depth_plot(m, queues.drawn[k], file, queues.drawn.size() == 1, column, thinned, p));
        all.push_back(k);
    }
    if (thinned) s.left_out.emplace_back("depth: its least and most a pixel");
    const Bands whole = bands(kWhole, 0, s.lanes, all.size());
    s.height = whole.bottom;
    for (const Window& w : windows) s.height = bands(kCloseUp, s.height, s.lanes, queues_within(s, m, w).size()).bottom;
    std::size_t longest = 0;
    for (const std::string& name : l.labels) longest = std::max(longest, name.size());
    p.script = heading(m, a, svg_name, s.height, longest) + window_marks(windows);
    p.script += section(s, 0, span, whole, all, true, cpu_clause(m, l, d, p, "cpus.dat", 0, span, kWidth * 60 / 100));
    p.script += close_ups(m, l, d, s, windows, whole.bottom, p) + "unset multiplot\n";
    return p;
}

}  // namespace trace
