// What serveur-trace writes of a run: the summary, the Chrome trace event
// file for trace viewers, and the picture's data and gnuplot script.
#ifndef TRACE_OUTPUTS_H
#define TRACE_OUTPUTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/events.h"

namespace trace {

// How the run was made, for the summary and the trace file.
struct About {
    std::string scenario;          // "launcher", "producer-first", "consumer-first"
    std::string how;               // the scenario in words
    std::string programs;          // directory of the programs
    std::string version;           // this tool's version: "serveur 1.0.0"
    bool own_programs = true;      // the programs are those beside the tool, of its version
    std::string recorder;          // "the kernel", "strace"
    std::string chosen;            // "asked for", "auto: " and why
    std::string strace;            // what recorded: "strace -- version 6.1", "the kernel's tracepoints (...)"
    std::string gnuplot;           // "gnuplot 5.4 patchlevel 4"
    std::string kernel;            // "Linux 6.18.44"
    bool cut_short = false;        // ended by the time limit
    int time_limit_s = 0;
    std::string cpus;              // the CPUs the programs were kept on ("0-1"); "": any
};

// Microseconds from the model's origin.
double micros(const Model& m, std::int64_t at);

// The summary: counts, largest depth, blocked and pause times, the record
// that lay longest in the queue, the corrections, and the depth over time in
// at most 80 columns.
std::string summary(const Trace& t, const Model& m, const About& a);

// What the tool prints after the summary: the output directory, then its
// files one a line, each with what it holds (the kernel's record or
// strace's). With the kernel's record, `no_dat` is why there is no run.dat
// ("" where it was written), said in one line in its place.
std::string written(const std::string& output, bool kernel, const std::string& no_dat = "");

// The trace in Chrome's trace event format (JSON), which the Perfetto UI,
// the DevTools Performance panel and speedscope open.
std::string chrome_json(const Trace& t, const Model& m, const About& a);

// A window of the run where the queue changes quickly, which the picture
// draws again at a scale of its own: the runs of depth changes that follow
// each other closely, split where two lie further apart than eight times
// the usual gap between changes and than a tenth of the run, of four
// changes or more; at most the three with the most changes, in the order
// of time.
struct Window {
    double from = 0;   // ms since the model's origin
    double to = 0;
    int changes = 0;   // of the depth within it
    int low = 0;       // the depths within it
    int high = 0;
};
std::vector<Window> busy_windows(const Model& m);

// The picture: gnuplot data files and the script that draws them into an
// SVG file. Paths in the script are the names given here, relative to the
// directory gnuplot runs in.
struct Plot {
    struct File {
        std::string name;
        std::string text;
    };
    std::vector<File> data;
    std::string script;
};
Plot plot(const Trace& t, const Model& m, const About& a, const std::string& svg_name);

// A call's name and record, as the outputs label it: "mq_timedsend
// Automobile 3", "mq_open failed: EEXIST".
std::string label(const Call& c);

}  // namespace trace

#endif
