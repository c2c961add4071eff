// How the tool scales with the records of one run: a kernel-recorded run of
// the bulk pair (tests/fixtures/bulk.h: a producer and a consumer of N
// records on one queue, without pauses) as Fervane and Tolvisse through
// --programs, producer-first with no delay, for N of 1,000, 10,000 and
// 100,000 (1,000 only in a smoke run). Each run's wall time less the run's
// own span (the summary's run line) is the tool's own time: reading the
// record, the model, the summary, run.json and the picture; with its peak
// memory, its files' sizes and the events the kernel lost.
#include <benchmark/benchmark.h>
#include <ratio>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "bench.h"
#include "record/kernel.h"

namespace bench {

std::vector<Scale> scale;

namespace {

// A scratch directory under TMPDIR with the bulk pair as the programs;
// removed with this object. path() is "" where it could not be made.
class BulkPrograms {
public:
    BulkPrograms() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/serveur-bench-scale.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) return;
        path_ = buf.data();
        const std::string progs = path_ + "/progs";
        const std::pair<const char*, std::string> links[] = {{"Fervane", SERVEUR_BULK_DIR "/bulk_producer"},
                                                              {"Tolvisse", SERVEUR_BULK_DIR "/bulk_consumer"},
                                                              {"Quarel", std::string(SERVEUR_PROGRAMS_DIR) + "/Quarel"}};
        bool made = mkdir(progs.c_str(), 0755) == 0;
        for (const auto& [name, target] : links) made = made && symlink(target.c_str(), (progs + "/" + name).c_str()) == 0;
        if (!made) {
            trace::files::remove_tree(path_);
            path_.clear();
        }
    }
    ~BulkPrograms() {
        if (!path_.empty()) trace::files::remove_tree(path_);
    }
    BulkPrograms(const BulkPrograms&) = delete;
    BulkPrograms& operator=(const BulkPrograms&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

long size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The number after `key` at the start of a line of the summary, or 0.
double figure(const std::string& summary, const std::string& key) {
    const std::size_t at = summary.find("\n" + key);
    return at == std::string::npos ? 0 : std::strtod(summary.c_str() + at + 1 + key.size(), nullptr);
}

// One run of the tool on `records` into dir/out: false where it could not
// be run or wrote no summary (a run that lost events ends with 1, and is
// kept, with its losses).
bool tool_run(long records, const std::string& dir, Scale& s) {
    const std::string out = dir + "/out";
    trace::files::remove_tree(out);
    const std::vector<std::string> command = {std::string(SERVEUR_PROGRAMS_DIR) + "/serveur-trace", "--recorder",
                                              "kernel", "--scenario", "producer-first", "--delay", "0",
                                              "--programs", dir + "/progs", "--output", out};
    if (setenv("BULK_RECORDS", std::to_string(records).c_str(), 1) == -1) return false;
    const auto t0 = std::chrono::steady_clock::now();
    // The tool in the initial PID namespace, as one runs it.
    const pid_t pid = start_quietly(command, dir.c_str(), true, nullptr, false);
    int st = 0;
    struct rusage ru {};
    const bool waited = pid > 0 && wait4(pid, &st, 0, &ru) == pid;
    const auto t1 = std::chrono::steady_clock::now();
    (void)unsetenv("BULK_RECORDS");
    if (!waited || !WIFEXITED(st) || WEXITSTATUS(st) > 1) return false;
    const std::string summary = trace::files::read(out + "/summary.txt");
    if (summary.empty()) return false;
    const double run_ms = figure(summary, "run         ");
    const double wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    s.own_ms.push_back(wall_ms - run_ms);
    s.rss_kib.push_back(ru.ru_maxrss);  // the largest of the tool and its children
    s.json_bytes = std::max(s.json_bytes, size_of(out + "/run.json"));
    s.svg_bytes = std::max(s.svg_bytes, size_of(out + "/run.svg"));
    s.lost.push_back(static_cast<long>(figure(summary, "lost        ")));
    return true;
}

void BM_ToolScale(benchmark::State& state) {
    Scale s;
    s.records = static_cast<long>(state.range(0));
    const std::string what = "the tool on a run of " + std::to_string(s.records) + " records";
    const std::string missing = trace::kernel::built() ? trace::kernel::unavailable()
                                                       : "built without libtracefs and libtraceevent";
    if (!missing.empty()) {
        std::string& said = not_measured[what];
        said = "the kernel recorder cannot run here: " + missing;
        return state.SkipWithError(said.c_str());  // NOLINT(readability-redundant-string-cstr): benchmark 1.7 takes a C string
    }
    const BulkPrograms dir;
    if (dir.path().empty()) return state.SkipWithError("no scratch directory for the bulk pair");
    for (auto _ : state) {
        (void)_;
        if (!tool_run(s.records, dir.path(), s)) return state.SkipWithError((what + " failed").c_str());  // NOLINT(readability-redundant-string-cstr)
    }
    state.counters["own_ms_per_1000"] = median_of(s.own_ms) * 1000.0 / static_cast<double>(s.records);
    scale.push_back(s);
}
// Each size once as its own benchmark, three runs each, in one repetition:
// a run of 100,000 records takes the tool seconds. A smoke run takes 1,000
// records once.
const bool registered = [] {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark("BM_ToolScale", BM_ToolScale);
    b->Arg(1000);
    if (!smoke()) b->Arg(10000)->Arg(100000);
    b->Iterations(iterations(3))->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

}  // namespace bench
