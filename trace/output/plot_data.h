// The picture's parts that its data files and its script share: each
// program's lane, the series drawn on the lanes (their files, styles and
// legend samples) and the numbers as gnuplot reads them. Private to the
// picture (plot.cpp, plot_data.cpp, windows.cpp); uses the model only.
#ifndef TRACE_PLOT_DATA_H
#define TRACE_PLOT_DATA_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/events.h"
#include "model/model.h"

namespace trace {
namespace picture {

// A number as the data files and the script write it ("%.6f").
std::string num(double v);

// Milliseconds from the model's origin.
double at_ms(const Model& m, std::int64_t at);

// A text as a gnuplot string in single quotes (no escapes but '').
std::string quoted(const std::string& s);

// The most lanes and depth plots the picture draws; beyond, it says what
// it leaves out.
constexpr std::size_t kMostLanes = 16;
constexpr std::size_t kMostQueues = 8;

struct Lanes {
    std::map<int, int> of;             // pid: lane height (1 at the bottom)
    std::vector<std::string> labels;   // from the top
    std::size_t left_out = 0;          // processes not drawn: the last in the tree's order
};

// One lane per process shown (outputs.h: process_tree), from the top in the
// tree's order, the first kMostLanes.
Lanes lanes(const Trace& t, const Model& m);

// A queue's depth plot.
struct Depth {
    std::string name;                  // as the picture writes it ("/jobs")
    int capacity = 0;
    bool capacity_known = false;
    const std::vector<Step>* steps = nullptr;
};

struct Depths {
    std::vector<Depth> drawn;          // in the order of Model::queues
    std::size_t left_out = 0;          // queues not drawn: those of the fewest records
};

// The queues' depth plots: every queue of the model (the model's one queue
// where it names none), or the kMostQueues of the most records, the first
// of them where as many have as many.
Depths depths(const Model& m);

struct Series {
    const char* file;
    const char* style;   // how gnuplot draws it
    const char* key;     // its sample in the legend
    std::string title;
    std::string text;
};

// A program's moves to a CPU: each running span on another CPU than its
// last, the first included.
struct Move {
    int pid;
    std::int64_t at;
    int cpu;
};

// Every kind of thing the picture draws on the lanes, with its data.
struct Drawing {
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
    std::vector<Move> cpu_moved;   // the kernel's record only
};

// Everything the lanes show of a run, as gnuplot's data.
Drawing draw(const Trace& t, const Model& m, const Lanes& l);

// A depth over time: "ms depth" rows, held to the run's end.
std::string depth_data(const Model& m, const std::vector<Step>& steps);

// The CPUs' numbers beside their moves, over [from, to] ms drawn `width`
// pixels wide: each where it leaves room after the last one written on its
// lane.
std::string cpu_labels(const Model& m, const Lanes& l, const std::vector<Move>& moves, double from, double to,
                       int width);

// Beyond these, the picture thins its marks and its records' lines: a
// viewer (librsvg) refuses a picture of 500,000 marks.
constexpr std::size_t kMostMarks = 4000;
constexpr std::size_t kMostRecordLines = 2000;

// Thins `d` where it holds more than the above (thin.cpp): the marks of a
// series to one per lane in each `column` ms (the finest section's pixel
// column), its bars of one lane less than a column apart joined, the
// records' lines and the wake-ups' arrows to one in so many of each pair
// of lanes.
// Returns what it did, a line each, or nothing.
std::vector<std::string> thin(Drawing& d, double column);

// A depth's rows (depth_data) of more than kMostMarks: of those within each
// `column` ms, the first, the least, the most and the last; `thinned` set
// where any were left out. Fewer rows are kept as they are.
std::string thin_depth(const std::string& text, double column, bool& thinned);

}  // namespace picture
}  // namespace trace

#endif
