// One record sent and received through one queue, no second process: a Port
// against the raw queue calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>

#include <chrono>

#include "bench.h"
#include "msglib.h"

namespace bench {

char record_buf[kRecord] = "Automobile 7";
char receive_buf[kBuffer];

namespace {

// The queue of the raw measurements, with the attributes a Port gives its own.
mqd_t raw_queue() {
    struct mq_attr attr {};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = TAILLE_MAX;
    return mq_open("/banc-brut", O_RDWR | O_CREAT, 0600, &attr);
}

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
    const mqd_t q = raw_queue();
    if (q == static_cast<mqd_t>(-1)) {
        state.SkipWithError("queue not opened");
        return;
    }
    for (auto _ : state) {
        (void)_;
        benchmark::DoNotOptimize(mq_send(q, record_buf, kRecord, 0));
        benchmark::DoNotOptimize(mq_receive(q, receive_buf, kBuffer, nullptr));
    }
    mq_close(q);
}
BENCHMARK(BM_RawSendReceive);

// The two side by side: blocks of round trips through a Port and through the
// raw calls alternate within each iteration (which goes first alternates
// too), so that drift in the machine's speed falls on both alike.
void BM_PortOverRaw(benchmark::State& state) {
    char nom[] = "/banc-port";
    Port port(nom);
    const mqd_t q = raw_queue();
    if (port.desc == static_cast<mqd_t>(-1) || q == static_cast<mqd_t>(-1)) {
        state.SkipWithError("queue not opened");
        return;
    }
    using clock = std::chrono::steady_clock;
    constexpr int kBlock = 64;
    clock::duration through_port{}, raw{};
    bool port_first = true;
    for (auto _ : state) {
        (void)_;
        for (int half = 0; half < 2; ++half) {
            const auto t0 = clock::now();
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
    state.counters["ratio"] = static_cast<double>(through_port.count()) /
                              static_cast<double>(raw.count());
}
BENCHMARK(BM_PortOverRaw);

}  // namespace

}  // namespace bench
