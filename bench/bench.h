// Shared by the benchmark's parts: the record sent in every measurement, the
// launcher runs kept for the summary, and how a measured command is started.
#ifndef BENCH_BENCH_H
#define BENCH_BENCH_H

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "msglib.h"

namespace bench {

constexpr size_t kRecord = TAILLE_MAX;  // bytes per record
constexpr size_t kBuffer = 510;         // the consumer's receive buffer

extern char record_buf[kRecord];
extern char receive_buf[kBuffer];

// Wall time and peak memory of each launcher run, by kind of run.
struct Samples {
    std::vector<double> ms;
    std::vector<long> rss_kib;
};
extern std::map<std::string, Samples> runs;

// The tool on one run of `records` records (scale_bench.cpp): for each
// run, its own time (its wall time less the run's), peak memory and the
// events lost; the largest run.json and run.svg.
struct Scale {
    long records = 0;
    std::vector<double> own_ms;
    std::vector<long> rss_kib;
    std::vector<long> lost;
    long json_bytes = 0;
    long svg_bytes = 0;
};
extern std::vector<Scale> scale;

// Benchmarks that could not measure here, and why.
extern std::map<std::string, std::string> not_measured;

// Told the pid of a command just started, before the command runs: a
// recorder that follows it from outside. Returns false when it cannot.
using Watch = std::function<bool(pid_t)>;

// Starts a command (its first word a path) in dir with its output thrown
// away, in an IPC namespace of its own when `own_ipc`, once `watch` (if any)
// has its pid. With `own_pids` the command is the first process of a PID
// namespace of its own, under a process that waits for it: whatever it
// starts ends with it, and it ends with the benchmark, killed or not. (Not
// for serveur-trace, whose kernel recorder runs only in the initial PID
// namespace, and which ends its runs' processes itself.) Returns the pid of
// the process started, or -1.
pid_t start_quietly(const std::vector<std::string>& command, const char* dir, bool own_ipc,
                    const Watch& watch = nullptr, bool own_pids = true);

// Runs a command as start_quietly does, in a fresh IPC namespace, and adds
// its wall time (from when `watch` lets it run) and peak memory (the largest
// of it and its children) to s. Returns false if it did not end with
// status 0.
bool run_quietly(const std::vector<std::string>& command, const char* dir, Samples& s, const Watch& watch = nullptr,
                 bool own_pids = true);

// Whether this is a smoke run (SERVEUR_BENCH_SMOKE set and not empty): each
// benchmark once, with the least repetitions and sizes, its figures not worth
// reading. Read when the benchmarks are registered, before main.
bool smoke();

// How many iterations a benchmark of fixed iterations runs: `full`, or 1 in
// a smoke run.
int iterations(int full);

template <typename T>
T median_of(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

}  // namespace bench

#endif
