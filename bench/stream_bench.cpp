// Records streaming from this process to a child: through a Port queue of
// capacity 10, a pipe, and Unix datagrams.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "bench.h"
#include "msglib.h"

namespace bench {

namespace {

// Reads exactly n bytes from a byte stream.
bool read_full(int fd, char* buf, size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

enum class Carrier : std::uint8_t { Port, Pipe, Datagram };

// Starts a child that takes `count` records off the carrier and ends. It
// keeps only the reading end (so a pipe or socket whose writer is gone reads
// as ended) and dies with this process, wherever it waits.
pid_t start_sink(Carrier c, const int fds[2], benchmark::IterationCount count) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    if (fds[1] >= 0) close(fds[1]);
    char buf[kBuffer];
    bool ok = true;
    if (c == Carrier::Port) {
        char nom[] = "/banc-flux";
        Port port(nom);
        for (benchmark::IterationCount i = 0; ok && i < count; ++i) {
            ok = port.recoit(buf, kBuffer, nullptr) == static_cast<int>(kRecord);
        }
    } else {
        for (benchmark::IterationCount i = 0; ok && i < count; ++i) {
            ok = c == Carrier::Pipe ? read_full(fds[0], buf, kRecord)
                                    : recv(fds[0], buf, kBuffer, 0) == static_cast<ssize_t>(kRecord);
        }
    }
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
    const pid_t sink = start_sink(c, fds, state.max_iterations);
    if (fds[0] >= 0) close(fds[0]);
    bool ok = sink > 0;
    for (auto _ : state) {
        (void)_;
        if (c == Carrier::Port) {
            ok = port.envoie(record_buf, kRecord, 0) == 0 && ok;
        } else {
            ok = write(fds[1], record_buf, kRecord) == static_cast<ssize_t>(kRecord) && ok;
        }
    }
    if (fds[1] >= 0) close(fds[1]);
    int st = 0;
    if (sink > 0) waitpid(sink, &st, 0);
    if (!ok || !WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("records lost");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord));
}

void BM_StreamPortQueue(benchmark::State& state) { stream(state, Carrier::Port); }
void BM_StreamPipe(benchmark::State& state) { stream(state, Carrier::Pipe); }
void BM_StreamUnixDatagram(benchmark::State& state) { stream(state, Carrier::Datagram); }
BENCHMARK(BM_StreamPortQueue)->UseRealTime();
BENCHMARK(BM_StreamPipe)->UseRealTime();
BENCHMARK(BM_StreamUnixDatagram)->UseRealTime();

}  // namespace

}  // namespace bench
