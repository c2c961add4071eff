// What tracing costs a run of the exchange: whole launcher runs under strace,
// started with the very command line serveur-trace gives it, interleaved with
// runs without it; the producer's turn (one record sent), timed by a
// receiver that drains the queue, and the consumer's (one record received),
// timed by a sender that keeps the queue full, traced and untraced. Every
// run is in a fresh IPC namespace.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ratio>
#include <string>
#include <vector>

#include "bench.h"
#include "model/events.h"
#include "record/kernel.h"
#include "model/model.h"
#include "record/strace_reader.h"
#include "command/session.h"

namespace bench {

namespace {

constexpr int kPairs = 25;  // runs with and without strace in each repetition
// With the kernel recorder fewer: turning the syscall events on again for
// each run waits for the kernel to be done with their probes (a tenth of a
// second on a busy machine).
constexpr int kKernelPairs = 10;

// Each iteration runs once without strace and once under it, which goes
// first alternating, so that drift in the machine's speed falls on both
// alike. `run(tracing)` returns false when a run failed.
template <typename Run>
bool interleaved(benchmark::State& state, Run run) {
    bool traced_first = false;
    for (auto _ : state) {
        (void)_;
        for (int half = 0; half < 2; ++half) {
            if (!run((half == 0) == traced_first)) return false;
        }
        traced_first = !traced_first;
    }
    return true;
}

// A scratch file for strace's output, removed with this object.
class TraceFile {
public:
    TraceFile() {
        const char* tmp = std::getenv("TMPDIR");
        const std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/serveur-bench-strace.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd >= 0) {
            close(fd);
            path_ = buf.data();
        }
    }
    ~TraceFile() {
        if (!path_.empty()) (void)unlink(path_.c_str());
    }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A scratch directory of files and directories of files, removed with
// this object.
class ScratchDir {
public:
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        const std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/serveur-bench-kernel.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~ScratchDir() { remove(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

    static void remove(const std::string& dir) {
        if (dir.empty()) return;
        const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
        while (const dirent* e = d ? readdir(d.get()) : nullptr) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string entry = dir;
            entry.append("/").append(name);
            if (unlink(entry.c_str()) == -1 && errno == EISDIR) remove(entry);
        }
        (void)rmdir(dir.c_str());
    }

private:
    std::string path_;
};

// What the traces show of the programs: each pause between two queue calls
// of a program, and each send or receive that did not wait on the queue, as
// strace timed them.
struct Seen {
    std::vector<double> pause_us;
    std::vector<double> call_us;
};

void read_trace(const std::string& path, Seen& seen) {
    std::ifstream in(path);
    const trace::Trace t = trace::read(in);
    const trace::Model m = trace::build(t);
    for (const trace::Interval& iv : m.intervals) {
        if (iv.state == trace::State::pausing) seen.pause_us.push_back(static_cast<double>(iv.to - iv.from) / 1e3);
    }
    for (const std::size_t i : m.queue_calls) {
        const trace::Call& c = t.calls[i];
        if ((c.name == "mq_timedsend" || c.name == "mq_timedreceive") && c.finished && !m.blocked[i]) {
            seen.call_us.push_back(static_cast<double>(c.end - c.start) / 1e3);
        }
    }
}

// Adds a kind of run's wall times and memory to those of the summary.
void keep(const char* label, const Samples& s) {
    Samples& all = runs[label];
    all.ms.insert(all.ms.end(), s.ms.begin(), s.ms.end());
    all.rss_kib.insert(all.rss_kib.end(), s.rss_kib.begin(), s.rss_kib.end());
}

void BM_QuarelUnderStrace(benchmark::State& state) {
    const TraceFile file;
    if (file.path().empty()) return state.SkipWithError("no scratch file for strace's output");
    const std::vector<std::string> alone = {SERVEUR_QUAREL};
    const std::vector<std::string> traced = trace::strace_command(SERVEUR_STRACE, file.path(), alone);
    Samples without;
    Samples with;
    Seen seen;
    const bool ran = interleaved(state, [&](bool tracing) {
        if (!run_quietly(tracing ? traced : alone, SERVEUR_PROGRAMS_DIR, tracing ? with : without)) return false;
        if (tracing) {
            state.PauseTiming();
            read_trace(file.path(), seen);
            state.ResumeTiming();
        }
        return true;
    });
    if (!ran) return state.SkipWithError("launcher run failed");
    state.counters["ratio"] = median_of(with.ms) / median_of(without.ms);
    state.counters["pause_us"] = median_of(seen.pause_us);
    state.counters["call_us"] = median_of(seen.call_us);
    keep("Quarel under strace", with);
    keep("Quarel, paired with those", without);
}
BENCHMARK(BM_QuarelUnderStrace)->Iterations(iterations(kPairs))->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs recorded by the kernel as serveur-trace records them: in one tracing
// instance of this process's own, made before the first run and removed
// with this object, started before each run's first process runs the
// command, and saved and read back after it.
class KernelRuns {
public:
    // "" or why the kernel recorder cannot run here.
    static std::string unavailable() {
        if (!trace::kernel::built()) return "built without libtracefs and libtraceevent";
        return trace::kernel::unavailable();
    }
    // Skips the benchmark, saying why, when the kernel recorder cannot run.
    static bool refused(benchmark::State& state, const std::string& what) {
        const std::string missing = unavailable();
        if (missing.empty()) return false;
        std::string& said = not_measured[what + " under the kernel recorder"];
        said = "the kernel recorder cannot run here: " + missing;
        state.SkipWithError(said.c_str());  // NOLINT(readability-redundant-string-cstr): benchmark 1.7 takes a C string
        return true;
    }
    // The instance, made for the first run; false, with why(), when refused.
    bool open() {
        if (recorder_) return why_.empty();
        recorder_ = std::make_unique<trace::kernel::Recorder>();
        why_ = scratch_.path().empty() ? "no scratch directory" : recorder_->open();
        return why_.empty();
    }
    // The watch to start a run with; also times the recorder's start (the
    // pid filter set and tracing turned on).
    Watch watch() {
        return [this](pid_t pid) {
            const auto t0 = std::chrono::steady_clock::now();
            why_ = recorder_->start(pid);
            start_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            return why_.empty();
        };
    }
    // Saves the run's record and reads it: false, with why(), when it could
    // not, or lost events.
    bool read_back() {
        const std::string dir = scratch_.path() + "/run";
        why_ = recorder_->save(dir);
        trace::Trace t;
        if (why_.empty()) {
            std::string text;
            why_ = trace::kernel::read(dir, "", t, text);
        }
        if (why_.empty() && t.lost > 0) why_ = std::to_string(t.lost) + " events lost";
        if (why_.empty()) events += static_cast<long>(t.calls.size() + t.wakes.size() + t.switches.size());
        ScratchDir::remove(dir);
        return why_.empty();
    }
    const std::string& why() const { return why_; }
    long events = 0;  // queue calls, starts, wake-ups and switches read back
    std::vector<double> start_ms;

private:
    std::unique_ptr<trace::kernel::Recorder> recorder_;
    ScratchDir scratch_;
    std::string why_;
};

void BM_QuarelUnderKernelRecorder(benchmark::State& state) {
    if (KernelRuns::refused(state, "a whole Quarel run")) return;
    const std::vector<std::string> alone = {SERVEUR_QUAREL};
    Samples without;
    Samples with;
    KernelRuns kernel;
    // Untraced runs wait for a watcher that does nothing, as long as it takes.
    const Watch nobody = [](pid_t) { return true; };
    const bool ran = interleaved(state, [&](bool tracing) {
        if (!tracing) return run_quietly(alone, SERVEUR_PROGRAMS_DIR, without, nobody);
        state.PauseTiming();
        const bool opened = kernel.open();
        state.ResumeTiming();
        if (!opened || !run_quietly(alone, SERVEUR_PROGRAMS_DIR, with, kernel.watch())) return false;
        state.PauseTiming();
        const bool read = kernel.read_back();
        state.ResumeTiming();
        return read;
    });
    if (!ran) return state.SkipWithError(("launcher run failed: " + kernel.why()).c_str());  // NOLINT(readability-redundant-string-cstr)
    state.counters["ratio"] = median_of(with.ms) / median_of(without.ms);
    state.counters["events"] = static_cast<double>(kernel.events) / static_cast<double>(with.ms.size());
    state.counters["start_ms"] = median_of(kernel.start_ms);
    keep("Quarel under the kernel recorder", with);
    keep("Quarel, paired with the kernel's", without);
}
BENCHMARK(BM_QuarelUnderKernelRecorder)->Iterations(iterations(kKernelPairs))->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole tool as one runs it, timed from its start to its exit: one
// traced run (its outputs written, its picture drawn), and --runs N
// --traced, with each recorder, the launcher's scenario. N is 100, or 5
// in a smoke run.
void tool_wall(benchmark::State& state, const char* recorder, bool many) {
    const bool kernel = std::string(recorder) == "kernel";
    const std::string count = std::to_string(smoke() ? 5 : 100);
    const std::string what = many ? "serveur-trace --runs " + count + " --traced" : std::string("one serveur-trace run");
    if (kernel && KernelRuns::refused(state, what)) return;
    Samples s;
    for (auto _ : state) {
        (void)_;
        const ScratchDir dir;
        std::vector<std::string> command = {std::string(SERVEUR_PROGRAMS_DIR) + "/serveur-trace", "--recorder",
                                            recorder};
        if (many) {
            command.insert(command.end(), {"--runs", count, "--traced"});
        } else {
            command.insert(command.end(), {"--output", dir.path() + "/out"});
        }
        // The tool in the initial PID namespace, as one runs it.
        if (dir.path().empty() || !run_quietly(command, dir.path().c_str(), s, nullptr, false)) {
            return state.SkipWithError((what + " failed").c_str());  // NOLINT(readability-redundant-string-cstr)
        }
    }
    keep((what + (kernel ? ", the kernel" : ", strace")).c_str(), s);
}

void BM_ToolRunUnderStrace(benchmark::State& state) { tool_wall(state, "strace", false); }
BENCHMARK(BM_ToolRunUnderStrace)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_ToolRunUnderKernelRecorder(benchmark::State& state) { tool_wall(state, "kernel", false); }
BENCHMARK(BM_ToolRunUnderKernelRecorder)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_ToolRunsUnderStrace(benchmark::State& state) { tool_wall(state, "strace", true); }
BENCHMARK(BM_ToolRunsUnderStrace)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_ToolRunsUnderKernelRecorder(benchmark::State& state) { tool_wall(state, "kernel", true); }
BENCHMARK(BM_ToolRunsUnderKernelRecorder)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

enum class Side : std::uint8_t { producer, consumer };

// Runs one program alone in a fresh IPC namespace of this process's own,
// the bench on the other side of the queue, as fast as the queue lets it:
// the times between two of the bench's calls that the program let through
// are the program's turns, added to turns_us. The producer's records are
// taken off as soon as they arrive; the consumer finds the queue full and
// each of its receives makes room for one more send.
bool turns(Side side, const std::vector<std::string>& command, std::vector<double>& turns_us,
           const Watch& watch = nullptr) {
    if (unshare(CLONE_NEWIPC) != 0) return false;
    struct mq_attr attr {};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = kRecord;
    const int mode = side == Side::producer ? O_RDONLY : O_WRONLY;
    const mqd_t q = mq_open("/serveur", mode | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
    if (q == static_cast<mqd_t>(-1)) return false;
    bool ok = true;
    // The consumer's first ten records wait for it in the queue.
    int sent = 0;
    for (; side == Side::consumer && ok && sent < 10; ++sent) ok = mq_send(q, record_buf, kRecord, 0) == 0;
    const pid_t pid = ok ? start_quietly(command, SERVEUR_PROGRAMS_DIR, false, watch) : -1;
    ok = pid > 0;
    std::chrono::steady_clock::time_point last;
    for (int i = 0; ok && i < 20 - sent; ++i) {
        struct timespec deadline {};
        ok = clock_gettime(CLOCK_REALTIME, &deadline) == 0;
        deadline.tv_sec += 5;
        if (side == Side::producer) {
            ok = ok && mq_timedreceive(q, receive_buf, kBuffer, nullptr, &deadline) == static_cast<ssize_t>(kRecord);
        } else {
            ok = ok && mq_timedsend(q, record_buf, kRecord, 0, &deadline) == 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (ok && i > 0) turns_us.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        last = now;
    }
    if (!ok && pid > 0) (void)kill(pid, SIGKILL);
    int st = 0;
    const bool ended = pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    mq_close(q);
    mq_unlink("/serveur");
    return ok && ended;
}

// A program's turn, traced and untraced, interleaved.
void turn_under_strace(benchmark::State& state, Side side, const char* program) {
    const TraceFile file;
    if (file.path().empty()) return state.SkipWithError("no scratch file for strace's output");
    const std::vector<std::string> alone = {std::string(SERVEUR_PROGRAMS_DIR) + "/" + program};
    const std::vector<std::string> traced = trace::strace_command(SERVEUR_STRACE, file.path(), alone);
    std::vector<double> without_us;
    std::vector<double> with_us;
    const bool ran = interleaved(state, [&](bool tracing) {
        return turns(side, tracing ? traced : alone, tracing ? with_us : without_us);
    });
    if (!ran) return state.SkipWithError((std::string(program) + " run failed").c_str());  // NOLINT(readability-redundant-string-cstr)
    state.counters["untraced_us"] = median_of(without_us);
    state.counters["traced_us"] = median_of(with_us);
    state.counters["ratio"] = median_of(with_us) / median_of(without_us);
}

// A program's turn, recorded by the kernel and not, interleaved.
void turn_under_kernel(benchmark::State& state, Side side, const char* program) {
    if (KernelRuns::refused(state, std::string(program) + "'s turn")) return;
    const std::vector<std::string> alone = {std::string(SERVEUR_PROGRAMS_DIR) + "/" + program};
    std::vector<double> without_us;
    std::vector<double> with_us;
    KernelRuns kernel;
    const Watch nobody = [](pid_t) { return true; };
    const bool ran = interleaved(state, [&](bool tracing) {
        if (!tracing) return turns(side, alone, without_us, nobody);
        return kernel.open() && turns(side, alone, with_us, kernel.watch()) && kernel.read_back();
    });
    if (!ran) return state.SkipWithError((std::string(program) + " run failed: " + kernel.why()).c_str());  // NOLINT(readability-redundant-string-cstr)
    state.counters["untraced_us"] = median_of(without_us);
    state.counters["traced_us"] = median_of(with_us);
    state.counters["ratio"] = median_of(with_us) / median_of(without_us);
}

void BM_FervaneTurnUnderStrace(benchmark::State& state) { turn_under_strace(state, Side::producer, "Fervane"); }
BENCHMARK(BM_FervaneTurnUnderStrace)->Iterations(iterations(kPairs))->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TolvisseTurnUnderStrace(benchmark::State& state) { turn_under_strace(state, Side::consumer, "Tolvisse"); }
BENCHMARK(BM_TolvisseTurnUnderStrace)->Iterations(iterations(kPairs))->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FervaneTurnUnderKernelRecorder(benchmark::State& state) { turn_under_kernel(state, Side::producer, "Fervane"); }
BENCHMARK(BM_FervaneTurnUnderKernelRecorder)->Iterations(iterations(kKernelPairs))->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TolvisseTurnUnderKernelRecorder(benchmark::State& state) {
    turn_under_kernel(state, Side::consumer, "Tolvisse");
}
BENCHMARK(BM_TolvisseTurnUnderKernelRecorder)->Iterations(iterations(kKernelPairs))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bench
