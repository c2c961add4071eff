// Figures for the exchange: what a Port costs over the raw queue calls, how
// fast records stream between two processes, and what a whole launcher run
// takes in time and memory, with and without strace. Everything runs in a
// private IPC namespace; the measurements are in port_bench.cpp,
// stream_bench.cpp, launcher_bench.cpp and trace_bench.cpp, the summary of
// their medians here.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "isolation.h"

namespace bench {

bool smoke() {
    static const bool on = [] {
        const char* v = std::getenv("SERVEUR_BENCH_SMOKE");
        return v != nullptr && *v != '\0';
    }();
    return on;
}

int iterations(int full) { return smoke() ? 1 : full; }

}  // namespace bench

namespace {

using bench::runs;

// Keeps the median of each benchmark as it is reported.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, benchmark::BenchmarkReporter::Run> median;
    // A single repetition has no aggregates: its one run stands for the
    // median.
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const auto& r : reports) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                median[r.run_name.function_name] = r;
            } else if (r.run_type == Run::RT_Iteration && r.repetitions <= 1) {
                median.emplace(r.run_name.function_name, r);
            }
        }
    }
};

using bench::median_of;

// A small file's whole text ("" where it cannot be read).
std::string trace_text(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A counter of a benchmark's median run, when both are there.
bool counter(const Collector& c, const char* benchmark, const char* name, double& v) {
    const auto it = c.median.find(benchmark);
    if (it == c.median.end()) return false;
    const auto k = it->second.counters.find(name);
    if (k == it->second.counters.end()) return false;
    v = static_cast<double>(k->second);
    return true;
}

// The machine's conditions, for every figure above: cores, load, kernel,
// time.
void conditions() {
    std::string load = trace_text("/proc/loadavg");
    load.resize(std::min(load.size(), load.find(' ', load.find(' ', load.find(' ') + 1) + 1)));
    struct utsname u {};
    const std::string kernel = uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : "an unknown kernel";
    char when[32] = "";
    const std::time_t now = std::time(nullptr);
    struct tm tm {};
    if (gmtime_r(&now, &tm) != nullptr) (void)std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
    std::printf("  conditions: %ld cores online, load average %s, %s, %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                load.c_str(), kernel.c_str(), when);
}

// The tool's own time per 1,000 records at each size, against the
// smallest's, with its peak memory, its largest files and the events lost.
void scale_summary() {
    if (bench::scale.empty()) return;
    std::sort(bench::scale.begin(), bench::scale.end(),
              [](const bench::Scale& a, const bench::Scale& b) { return a.records < b.records; });
    std::printf("  the tool's own time (its wall time less the run's), a kernel-recorded producer-first run of\n"
                "    the bulk pair (no pauses), median of %zu runs each:\n", bench::scale.front().own_ms.size());
    const double first = median_of(bench::scale.front().own_ms) * 1000.0 / static_cast<double>(bench::scale.front().records);
    for (const bench::Scale& s : bench::scale) {
        const double per = median_of(s.own_ms) * 1000.0 / static_cast<double>(s.records);
        std::printf("    %ld records: %.0f ms, %.1f ms per 1,000 records (x%.2f); peak RSS %ld KiB; run.json %.1f MB,\n"
                    "      run.svg %.1f MB; events lost %ld (the most of a run)\n",
                    s.records, median_of(s.own_ms), per, per / first,
                    *std::max_element(s.rss_kib.begin(), s.rss_kib.end()), static_cast<double>(s.json_bytes) / 1e6,
                    static_cast<double>(s.svg_bytes) / 1e6, *std::max_element(s.lost.begin(), s.lost.end()));
    }
}

void summary(const Collector& c) {
    std::printf(bench::smoke() ? "\nSummary (a smoke run: each benchmark once, its figures not to be read)\n"
                               : "\nSummary (medians over repetitions)\n");
    conditions();
    const auto port = c.median.find("BM_PortSendReceive");
    const auto raw = c.median.find("BM_RawSendReceive");
    if (port != c.median.end() && raw != c.median.end()) {
        const double p = port->second.GetAdjustedRealTime();
        const double r = raw->second.GetAdjustedRealTime();
        std::printf("  send+receive of one 500-byte record, separate runs: Port %.0f ns, "
                    "raw calls %.0f ns, ratio %.3f\n", p, r, p / r);
    }
    double v = 0;
    if (counter(c, "BM_PortOverRaw", "ratio", v)) {
        std::printf("  send+receive, Port over raw calls, interleaved: ratio %.3f (goal <= 1.02)\n", v);
    }
    for (const char* name : {"BM_StreamPortQueue", "BM_StreamPipe", "BM_StreamUnixDatagram"}) {
        if (counter(c, name, "items_per_second", v)) {
            std::printf("  streaming to a second process, %-22s %10.0f records/s\n", name + 9, v);
        }
    }
    for (const auto& [label, s] : runs) {
        if (s.ms.empty()) continue;
        std::printf("  %-32s %zu runs: median %.2f ms wall, peak RSS %ld KiB (median %ld)\n",
                    label.c_str(), s.ms.size(), median_of(s.ms),
                    *std::max_element(s.rss_kib.begin(), s.rss_kib.end()), median_of(s.rss_kib));
    }
    double pause = 0;
    double call = 0;
    if (counter(c, "BM_QuarelUnderStrace", "ratio", v) && counter(c, "BM_QuarelUnderStrace", "pause_us", pause) &&
        counter(c, "BM_QuarelUnderStrace", "call_us", call)) {
        std::printf("  a whole Quarel run under strace (serveur-trace's command line) over one without,\n"
                    "    interleaved: ratio %.2f; under strace a program pauses %.0f us between two queue\n"
                    "    calls, and a send or receive that does not wait takes %.0f us (as strace times them)\n",
                    v, pause, call);
    }
    double events = 0;
    double start = 0;
    if (counter(c, "BM_QuarelUnderKernelRecorder", "ratio", v) &&
        counter(c, "BM_QuarelUnderKernelRecorder", "events", events) &&
        counter(c, "BM_QuarelUnderKernelRecorder", "start_ms", start)) {
        std::printf("  a whole Quarel run under the kernel recorder over one without, interleaved: ratio %.2f;\n"
                    "    %.0f events a run; timed from when the run may start, after the recorder's start\n"
                    "    (its pid filter set and tracing on), which takes %.2f ms\n",
                    v, events, start);
    }
    const char* const fervane = "Fervane's turn (one record sent), timed by a receiver draining the queue";
    const char* const tolvisse = "Tolvisse's turn (one record received), timed by a sender keeping the queue full";
    const struct {
        const char* benchmark;
        const char* turn;
        const char* under;
    } turns[] = {{"BM_FervaneTurnUnderStrace", fervane, "strace"},
                 {"BM_TolvisseTurnUnderStrace", tolvisse, "strace"},
                 {"BM_FervaneTurnUnderKernelRecorder", fervane, "the kernel recorder"},
                 {"BM_TolvisseTurnUnderKernelRecorder", tolvisse, "the kernel recorder"}};
    for (const auto& t : turns) {
        double without = 0;
        double with = 0;
        if (counter(c, t.benchmark, "untraced_us", without) && counter(c, t.benchmark, "traced_us", with) &&
            counter(c, t.benchmark, "ratio", v)) {
            std::printf("  %s:\n    %.1f us untraced, %.1f us under %s, ratio %.2f\n", t.turn, without, with, t.under,
                        v);
        }
    }
    scale_summary();
    for (const auto& [benchmark, why] : bench::not_measured) std::printf("  %s: not measured: %s\n", benchmark.c_str(), why.c_str());
}

// In a private mount namespace, mounts a tmpfs on the scratch directory and
// points TMPDIR at it: every file the benchmark makes (strace's output, the
// kernel's records) lies there and goes with the namespace, so that a
// benchmark killed at any moment leaves nothing behind. "" or what failed.
std::string private_scratch() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        const int err = errno;
        return std::string("making the mounts private: ") + std::strerror(err);
    }
    if (mount("tmpfs", SERVEUR_BENCH_SCRATCH, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") == -1) {
        const int err = errno;
        return std::string("mounting a tmpfs on ") + SERVEUR_BENCH_SCRATCH + ": " + std::strerror(err);
    }
    if (setenv("TMPDIR", SERVEUR_BENCH_SCRATCH, 1) == -1) {
        const int err = errno;
        return std::string("setenv: ") + std::strerror(err);
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    std::string why = isolation::enter(CLONE_NEWIPC | CLONE_NEWNS);
    if (why.empty()) why = private_scratch();
    if (!why.empty()) {
        (void)std::fprintf(stderr, "bench: %s; not run\n", isolation::refusal(why).c_str());
        return isolation::required() ? 1 : isolation::kSkipped;
    }
    // Defaults first, so that flags given on the command line win. A smoke
    // run measures each benchmark once, as briefly as it can.
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], aggregates, interleave};
    if (bench::smoke()) {
        static char once[] = "--benchmark_repetitions=1";
        static char briefly[] = "--benchmark_min_time=0.001";
        args.insert(args.end(), {once, briefly});
    } else {
        static char repetitions[] = "--benchmark_repetitions=9";
        args.push_back(repetitions);
    }
    args.insert(args.end(), argv + 1, argv + argc);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    summary(collector);
    benchmark::Shutdown();
    return 0;
}
