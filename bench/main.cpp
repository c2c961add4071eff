// Figures for the exchange: what a Port costs over the raw queue calls, how
// fast records stream between two processes, and what a whole launcher run
// takes in time and memory. Everything runs in a private IPC namespace; the
// measurements are in port_bench.cpp, stream_bench.cpp and
// launcher_bench.cpp, the summary of their medians here.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "isolation.h"

namespace {

using bench::runs;

// Keeps the median of each benchmark as it is reported.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, benchmark::BenchmarkReporter::Run> median;
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const auto& r : reports) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                median[r.run_name.function_name] = r;
            }
        }
    }
};

template <typename T>
T median_of(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

void summary(const Collector& c) {
    std::printf("\nSummary (medians over repetitions)\n");
    const auto port = c.median.find("BM_PortSendReceive");
    const auto raw = c.median.find("BM_RawSendReceive");
    if (port != c.median.end() && raw != c.median.end()) {
        const double p = port->second.GetAdjustedRealTime();
        const double r = raw->second.GetAdjustedRealTime();
        std::printf("  send+receive of one 500-byte record, separate runs: Port %.0f ns, "
                    "raw calls %.0f ns, ratio %.3f\n", p, r, p / r);
    }
    const auto side = c.median.find("BM_PortOverRaw");
    if (side != c.median.end()) {
        const auto ratio = side->second.counters.find("ratio");
        if (ratio != side->second.counters.end()) {
            std::printf("  send+receive, Port over raw calls, interleaved: ratio %.3f (goal <= 1.02)\n",
                        static_cast<double>(ratio->second));
        }
    }
    for (const char* name : {"BM_StreamPortQueue", "BM_StreamPipe", "BM_StreamUnixDatagram"}) {
        const auto it = c.median.find(name);
        if (it == c.median.end()) continue;
        const auto ips = it->second.counters.find("items_per_second");
        if (ips != it->second.counters.end()) {
            std::printf("  streaming to a second process, %-22s %10.0f records/s\n", name + 9,
                        static_cast<double>(ips->second));
        }
    }
    for (const auto& [label, s] : runs) {
        if (s.ms.empty()) continue;
        std::printf("  %-32s %zu runs: median %.2f ms wall, peak RSS %ld KiB (median %ld)\n",
                    label.c_str(), s.ms.size(), median_of(s.ms),
                    *std::max_element(s.rss_kib.begin(), s.rss_kib.end()), median_of(s.rss_kib));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string why = isolation::enter(CLONE_NEWIPC);
    if (!why.empty()) {
        (void)std::fprintf(stderr, "bench: %s; not run\n", isolation::refusal(why).c_str());
        return isolation::required() ? 1 : isolation::kSkipped;
    }
    // Defaults first, so that flags given on the command line win.
    static char repetitions[] = "--benchmark_repetitions=9";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], repetitions, aggregates, interleave};
    args.insert(args.end(), argv + 1, argv + argc);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    summary(collector);
    benchmark::Shutdown();
    return 0;
}
