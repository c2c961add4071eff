// What serveur-trace writes of a run: the summary, the Chrome trace event
// file for trace viewers, and the picture's data and gnuplot script.
#ifndef TRACE_OUTPUTS_H
#define TRACE_OUTPUTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/events.h"

namespace trace {

// How the run was made, for the summary and the trace file.
struct About {
    std::string scenario;          // "launcher", "producer-first", "consumer-first"
    std::string command;           // a command run in place of a scenario, as a shell would take it; "": none
    std::string how;               // the scenario in words
    std::string programs;          // directory of the programs (of a command: where it ran from)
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

// The same text written into the new file `path` as it is made, a few MB at
// a time (a run of 100,000 records makes some 200 MB of it): false, with
// errno set, where refused.
bool write_chrome_json(const std::string& path, const Trace& t, const Model& m, const About& a);

// A window of the run where the queues change quickly, which the picture
// draws again at a scale of its own: the runs of depth changes (of every
// queue it draws, taken together) that follow each other closely, split where two lie further apart than eight times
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

// A process as the picture and run.json show it: in the order of the
// process tree, its depth there (0: no shown process started it).
struct Placed {
    const Process* process = nullptr;
    int depth = 0;
};
// The processes shown: each of the exchange's programs, each process that
// made a queue call, and each process that started one of these and ran a
// program (not the tool's own serveur-trace); a parent, then its children
// in the order they started (the exchange's programs first: the launcher,
// the producers, the consumers), depth first.
std::vector<Placed> process_tree(const Trace& t, const Model& m);

// Queue `k` of Model::queues as the outputs name it: "/jobs", "/jobs (2)"
// for the name made anew after its unlink; where the record does not show
// the name, "/serveur" in a run of the exchange's programs, else "queue 3".
std::string queue_name(const Model& m, std::size_t k);

// A call's name and record, as the outputs label it: "mq_timedsend
// Automobile 3", "mq_open failed: EEXIST".
std::string label(const Call& c);

}  // namespace trace

#endif
