// Figures for the exchange: what a Port costs over the raw queue calls, how
// fast records stream between two processes, and what a whole launcher run
// takes in time and memory. Everything runs in a private IPC namespace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "msglib.h"

namespace {

// Registers Google Benchmark cases of three kinds: round trips within one process, records
// streamed to a forked child, and whole launcher runs. main enters the private namespace before
// any queue is opened, then fills work_dir, which BM_QuarelPausesOnly needs, and then runs the
// cases. Figures reach summary() by two routes: Collector keeps median times and counters, while
// the launcher cases append each run to the global runs.
constexpr size_t kRecord = TAILLE_MAX;  // bytes per record
// mq_receive fails with EMSGSIZE when the buffer is smaller than the queue's mq_msgsize, so this
// must not fall below TAILLE_MAX.
constexpr size_t kBuffer = 510;         // the consumer's receive buffer

// The text fills the first 12 bytes and the rest are zero; the benchmarks send all kRecord bytes
// whatever the text's length.
char record_buf[kRecord] = "Automobile 7";
char receive_buf[kBuffer];

// --- One record sent and received through one queue, no second process ---

void BM_PortSendReceive(benchmark::State& state) {
    char nom[] = "/banc-port";
    Port port(nom);
    if (port.desc == static_cast<mqd_t>(-1)) {
        state.SkipWithError("queue not opened");
        return;
    }
    for (auto _ : state) {
        (void)_;
        benchmark::DoNotOptimize(port.envoie(record_buf, kRecord, 0));
        benchmark::DoNotOptimize(port.recoit(receive_buf, kBuffer, nullptr));
    }
}
BENCHMARK(BM_PortSendReceive);

void BM_RawSendReceive(benchmark::State& state) {
    // mq_open reads only mq_maxmsg and mq_msgsize, and only when it creates the queue; a later
    // repetition finds the queue there and keeps its first attributes.
    struct mq_attr attr {};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = TAILLE_MAX;
    const mqd_t q = mq_open("/banc-brut", O_RDWR | O_CREAT, 0600, &attr);
    if (q == static_cast<mqd_t>(-1)) {
        state.SkipWithError("queue not opened");
        return;
    }
    for (auto _ : state) {
        (void)_;
        // The send must come first: the queue is opened without O_NONBLOCK, so a receive on an
        // empty queue would wait. One in, one out leaves it empty for the next iteration.
        benchmark::DoNotOptimize(mq_send(q, record_buf, kRecord, 0));
        benchmark::DoNotOptimize(mq_receive(q, receive_buf, kBuffer, nullptr));
    }
    // Closing leaves the name and the queue in place; they go with the private IPC namespace.
    mq_close(q);
}
BENCHMARK(BM_RawSendReceive);

// The two side by side: blocks of round trips through a Port and through the
// raw calls alternate within each iteration (which goes first alternates
// too), so that drift in the machine's speed falls on both alike.
void BM_PortOverRaw(benchmark::State& state) {
    char nom[] = "/banc-port";
    Port port(nom);
    struct mq_attr attr {};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = TAILLE_MAX;
    const mqd_t q = mq_open("/banc-brut", O_RDWR | O_CREAT, 0600, &attr);
    if (port.desc == static_cast<mqd_t>(-1) || q == static_cast<mqd_t>(-1)) {
        state.SkipWithError("queue not opened");
        return;
    }
    using clock = std::chrono::steady_clock;
    // The clock is read twice per block, so its cost is spread over 64 round trips instead of
    // weighing on each one.
    constexpr int kBlock = 64;
    clock::duration through_port{}, raw{};
    bool port_first = true;
    for (auto _ : state) {
        (void)_;
        for (int half = 0; half < 2; ++half) {
            const auto t0 = clock::now();
            // With port_first true, half 0 runs the Port and half 1 the raw calls; with it false,
            // half 0 gives true == false, so the raw calls go first and the Port takes half 1.
            if ((half == 0) == port_first) {
                for (int k = 0; k < kBlock; ++k) {
                    benchmark::DoNotOptimize(port.envoie(record_buf, kRecord, 0));
                    benchmark::DoNotOptimize(port.recoit(receive_buf, kBuffer, nullptr));
                }
                through_port += clock::now() - t0;
            } else {
                for (int k = 0; k < kBlock; ++k) {
                    benchmark::DoNotOptimize(mq_send(q, record_buf, kRecord, 0));
                    benchmark::DoNotOptimize(mq_receive(q, receive_buf, kBuffer, nullptr));
                }
                raw += clock::now() - t0;
            }
        }
        port_first = !port_first;
    }
    mq_close(q);
    // A ratio of summed times, not a mean of ratios per block: 1.02 means that the Port took 2%
    // longer over the whole run.
    state.counters["ratio"] = static_cast<double>(through_port.count()) /
                              static_cast<double>(raw.count());
}
BENCHMARK(BM_PortOverRaw);

// --- Records streaming from this process to a child --------------------

// Reads exactly n bytes from a byte stream.
bool read_full(int fd, char* buf, size_t n) {
    // A pipe keeps no record boundaries, so one read may return part of a record: if 500 bytes are
    // wanted and 300 come, the next pass asks for 200. End of file (0) and errors (-1) both give
    // up.
    while (n > 0) {
        const ssize_t got = read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

enum class Carrier { Port, Pipe, Datagram };

// Starts a child that takes `count` records off the carrier and ends.
pid_t start_sink(Carrier c, int fd, benchmark::IterationCount count) {
    const pid_t pid = fork();
    // The parent returns here; everything below runs in the child, which leaves only through
    // _exit.
    if (pid != 0) return pid;
    char buf[kBuffer];
    bool ok = true;
    if (c == Carrier::Port) {
        // The child opens the queue by name for itself, so this must match the name in stream().
        char nom[] = "/banc-flux";
        Port port(nom);
        for (benchmark::IterationCount i = 0; ok && i < count; ++i) {
            ok = port.recoit(buf, kBuffer, nullptr) == static_cast<int>(kRecord);
        }
    } else {
        // A datagram arrives whole from one recv, so comparing its size is enough; the pipe needs
        // read_full to put a record together.
        for (benchmark::IterationCount i = 0; ok && i < count; ++i) {
            ok = c == Carrier::Pipe ? read_full(fd, buf, kRecord)
                                    : recv(fd, buf, kBuffer, 0) == static_cast<ssize_t>(kRecord);
        }
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, whose pending output
    // could otherwise be printed twice. Status 1 becomes "records lost" in stream().
    _exit(ok ? 0 : 1);
}

void stream(benchmark::State& state, Carrier c) {
    int fds[2] = {-1, -1};
    char nom[] = "/banc-flux";
    Port port(nom);  // capacity 10, as the system creates it
    if (c == Carrier::Pipe && pipe(fds) != 0) return state.SkipWithError("pipe");
    if (c == Carrier::Datagram && socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) {
        return state.SkipWithError("socketpair");
    }
    // max_iterations is settled before the timed loop starts, so the child can be told exactly how
    // many records to expect; nothing in a queue or a datagram socket marks the end of the stream.
    const pid_t sink = start_sink(c, fds[0], state.max_iterations);
    if (fds[0] >= 0) close(fds[0]);
    bool ok = true;
    for (auto _ : state) {
        (void)_;
        if (c == Carrier::Port) {
            // The send stands to the left of "&& ok" so that it still happens after an earlier
            // failure; the other way round, the first failure would end all sending while the
            // child still waited for its count.
            ok = port.envoie(record_buf, kRecord, 0) == 0 && ok;
        } else {
            ok = write(fds[1], record_buf, kRecord) == static_cast<ssize_t>(kRecord) && ok;
        }
    }
    if (fds[1] >= 0) close(fds[1]);
    int st = 0;
    // The wait lies outside the timed loop, so the last records still in transit are not timed.
    // Before that, a full carrier holds the sender back to the child's pace.
    waitpid(sink, &st, 0);
    if (!ok || !WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("records lost");
    // This yields the items_per_second counter that summary() looks up.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord));
}

void BM_StreamPortQueue(benchmark::State& state) { stream(state, Carrier::Port); }
void BM_StreamPipe(benchmark::State& state) { stream(state, Carrier::Pipe); }
void BM_StreamUnixDatagram(benchmark::State& state) { stream(state, Carrier::Datagram); }
// Rates are taken over wall time, because this process's CPU time would leave out the time it
// spends blocked on the child.
BENCHMARK(BM_StreamPortQueue)->UseRealTime();
BENCHMARK(BM_StreamPipe)->UseRealTime();
BENCHMARK(BM_StreamUnixDatagram)->UseRealTime();

// --- Whole launcher runs, each in a fresh IPC namespace --------------------

struct Samples {
    std::vector<double> ms;
    // Filled together with ms, one entry per run, so both vectors have the same length.
    std::vector<long> rss_kib;
};
// Entries grow across all repetitions, including the trial runs the library makes to choose an
// iteration count.
std::map<std::string, Samples> runs;

std::string work_dir;  // holds links to the trivial stand-ins

// Runs the launcher once in dir, in an IPC namespace of its own, with its
// output thrown away. Returns false if it did not end with status 0.
bool one_launcher_run(const std::string& dir, Samples& s) {
    // Taken before fork, so the figure includes the fork, the new namespace and the exec as well
    // as the launcher's own work.
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        // Status 126 means that the setup failed and 127 that the exec did; either makes the run
        // count as failed.
        if (unshare(CLONE_NEWIPC) != 0 || chdir(dir.c_str()) != 0 || null < 0) _exit(126);
        dup2(null, 1);
        dup2(null, 2);
        // The same launcher runs in both benchmarks; only the directory it starts in differs. The
        // cast is needed because a bare null in a variadic call need not be passed as a pointer.
        execl(SERVEUR_QUAREL, SERVEUR_QUAREL, static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    // wait4 reports the usage of this one child and the descendants it waited for, whereas
    // getrusage with RUSAGE_CHILDREN would carry the largest peak over from earlier runs.
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) return false;
    const auto t1 = std::chrono::steady_clock::now();
    s.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    s.rss_kib.push_back(ru.ru_maxrss);  // largest of the launcher and its children
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void launcher_runs(benchmark::State& state, const std::string& label, const std::string& dir) {
    // This creates the entry even if no run succeeds, which is why summary() skips empty ones.
    // References into a std::map stay valid as other labels are added.
    Samples& s = runs[label];
    for (auto _ : state) {
        (void)_;
        if (!one_launcher_run(dir, s)) return state.SkipWithError("launcher run failed");
    }
}

void BM_QuarelExchange(benchmark::State& state) {
    launcher_runs(state, "Quarel, Fervane and Tolvisse", SERVEUR_PROGRAMS_DIR);
}
void BM_QuarelPausesOnly(benchmark::State& state) {
    launcher_runs(state, "Quarel, two pause-only children", work_dir);
}
BENCHMARK(BM_QuarelExchange)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuarelPausesOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- Summary ---------------------------------------------------------------

// Keeps the median of each benchmark as it is reported.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, benchmark::BenchmarkReporter::Run> median;
    void ReportRuns(const std::vector<Run>& reports) override {
        // The base class prints the usual table; without this call only the summary would appear.
        ConsoleReporter::ReportRuns(reports);
        for (const auto& r : reports) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                // The key is the bare function name, without suffixes such as "/real_time", so
                // summary() must use the exact names of the BM_ functions. Medians exist only with
                // more than one repetition.
                median[r.run_name.function_name] = r;
            }
        }
    }
};

template <typename T>
T median_of(std::vector<T> v) {
    // v is a copy, so the caller's samples keep their order. An even count gives the upper of the
    // two middle values: for 1, 2, 3, 4 the index is 2 and the result 3.
    std::sort(v.begin(), v.end());
    return v.empty() ? T{} : v[v.size() / 2];
}

void summary(const Collector& c) {
    std::printf("\nSummary (medians over repetitions)\n");
    const auto port = c.median.find("BM_PortSendReceive");
    const auto raw = c.median.find("BM_RawSendReceive");
    // A benchmark filtered out on the command line has no median, so its line is left out.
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
            // name + 9 skips "BM_Stream", so "BM_StreamPipe" prints as "Pipe".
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

// A private IPC namespace for the whole benchmark (and a user namespace when
// not root), so that no queue of the machine is touched.
bool enter_private_namespace() {
    // Both ids are read before unshare: in a new user namespace without maps, getuid and getgid
    // return the overflow id instead of the real one.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (geteuid() == 0) return unshare(CLONE_NEWIPC) == 0;
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) return false;
    auto write_file = [](const char* path, const std::string& text) {
        FILE* f = std::fopen(path, "w");
        if (f == nullptr) return false;
        const bool ok = std::fputs(text.c_str(), f) >= 0;
        // stdio holds the text back until fclose, so a refusal by the kernel shows up there and
        // not in fputs.
        return std::fclose(f) == 0 && ok;
    };
    // The order matters: without privileges, the kernel accepts gid_map only after setgroups is
    // denied. For uid 1000 the map reads "0 1000 1": id 0 inside is 1000 outside, for a range of
    // one id.
    return write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool make_work_dir() {
    char tmpl[] = "/tmp/serveur-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    // Set before the links are made, so that remove_work_dir can clean up when a symlink fails.
    work_dir = tmpl;
    const std::string producer = work_dir + "/Fervane";
    const std::string consumer = work_dir + "/Tolvisse";
    return symlink(SERVEUR_PAUSE_PRODUCER, producer.c_str()) == 0 &&
           symlink(SERVEUR_PAUSE_CONSUMER, consumer.c_str()) == 0;
}

void remove_work_dir() {
    if (work_dir.empty()) return;
    const std::string producer = work_dir + "/Fervane";
    const std::string consumer = work_dir + "/Tolvisse";
    // The links go first because rmdir takes only an empty directory; unlink removes a link and
    // leaves its target alone.
    unlink(producer.c_str());
    unlink(consumer.c_str());
    rmdir(work_dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (!enter_private_namespace()) {
        // errno is saved at once, since later library calls may change it.
        const int err = errno;
        (void)std::fprintf(stderr, "bench: no private IPC namespace (%s); not run\n",
                           std::strerror(err));
        return 1;
    }
    if (!make_work_dir()) {
        const int err = errno;
        (void)std::fprintf(stderr, "bench: cannot prepare a work directory in /tmp: %s\n",
                           std::strerror(err));
        remove_work_dir();
        return 1;
    }
    // Defaults first, so that flags given on the command line win.
    static char repetitions[] = "--benchmark_repetitions=9";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    // Repetitions of different benchmarks are shuffled together, so a slow spell of the machine
    // does not fall on one benchmark alone.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], repetitions, aggregates, interleave};
    args.insert(args.end(), argv + 1, argv + argc);
    int n = static_cast<int>(args.size());
    // Initialize removes the flags it recognises from args and lowers n to match.
    benchmark::Initialize(&n, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    summary(collector);
    benchmark::Shutdown();
    remove_work_dir();
    return 0;
}
