// The output stage, the summary of a run of any programs on any number of
// queues (output/outputs.h), whole and byte for byte: the fixture programs'
// runs recorded with strace 6.1 (tests/traces/strace-6.1-fixture-*), and a
// kernel record written by hand of two programs on two queues, with each
// process's time runnable and running.
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>

#include "fixtures.h"
#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "sandbox.h"

#ifndef SERVEUR_TRACES
#error "SERVEUR_TRACES must name the directory of the recorded traces"
#endif

namespace {

using namespace fixtures;
using sandbox::read_all;
using trace::Call;
using trace::Model;
using trace::Trace;

class QueuesSummary : public testing::TestWithParam<const char*> {};

// Kept beside each record as NAME.summary; every line within 80 columns.
TEST_P(QueuesSummary, IsWholeAsKept) {
    const std::string file = GetParam();
    const Trace t = read_fixture(file + ".strace");
    const Model m = trace::build(t);
    const std::string s = trace::summary(t, m, small_about());
    EXPECT_EQ(s, read_all(std::string(SERVEUR_TRACES) + "/" + file + ".summary"));
    std::istringstream lines(s.substr(s.find("\nrun ") + 1));
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 80U) << line;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, QueuesSummary,
                         testing::Values("strace-6.1-fixture-pipeline", "strace-6.1-fixture-unlink-recreate",
                                         "strace-6.1-fixture-nonblocking",
                                         "strace-6.1-fixture-two-producers-one-consumer",
                                         "strace-6.1-fixture-inherited-descriptor"),
                         [](const testing::TestParamInfo<const char*>& i) { return fixture_test_name(i.param); });

// The kernel's record of a source and a middle on two queues: the middle's
// receive sleeps on /in until the source's send wakes it, passes the record
// on to /out, where no one takes it (and no text of it shows); the source's second send fails on a
// non-blocking descriptor with EAGAIN.
TEST(QueuesSummary, OfAKernelRecordTellsEachQueueAndProcess) {
    Events e;
    e.t.calls.clear();
    e.start(kFervane, "source", 0);
    e.start(kTolvisse, "middle", 1);
    const auto open = [&e](int pid, const char* name, int fd, int capacity) {
        Call& c = e.add(pid, "mq_open");
        c.queue = name;
        c.creates = capacity > 0;
        c.capacity = capacity;
        c.result = fd;
    };
    open(kFervane, "in", 3, 4);
    open(kTolvisse, "in", 3, 0);
    open(kTolvisse, "out", 4, 2);
    const std::size_t take = e.call(kTolvisse, "mq_timedreceive", 10, 60);
    e.t.calls[take].fd = 3;
    e.out(12, 1, kTolvisse, 'S');
    const std::size_t give = e.call(kFervane, "mq_timedsend", 40, 50, "job 1");
    e.t.calls[give].fd = 3;
    e.wake(45, kTolvisse, kFervane);
    e.in(55, 1, kTolvisse);
    const std::size_t pass = e.call(kTolvisse, "mq_timedsend", 70, 80);
    e.t.calls[pass].fd = 4;
    const std::size_t full = e.call(kFervane, "mq_timedsend", 90, 91, "job 2");
    e.t.calls[full].fd = 3;
    e.t.calls[full].failed = true;
    e.t.calls[full].error = "EAGAIN";
    e.t.calls[full].error_text = "Resource temporarily unavailable";
    const Model m = e.end(100);
    const std::string s = trace::summary(e.t, m, kernel_about("by hand", "two queues"));
    const std::string body = s.substr(s.find("\nrun ") + 1, s.find("\n\n") - s.find("\nrun "));
    EXPECT_EQ(body,
              "run         0.100 ms, first start to last end; every program ended by itself\n"
              "processes   source pid 101 exited 0; middle pid 202 exited 0\n"
              "queues      2: /in, /out\n"
              "records     2 sent, 1 received\n"
              "failed      1 queue call: source pid 101: 1 mq_timedsend EAGAIN (Resource\n"
              "            temporarily unavailable)\n"
              "queue       /in: 1 sent, 1 received; largest depth 1 (capacity 4), first reached\n"
              "            at 0.045 ms; 0 sends waited on it full, 0.000 ms in all;\n"
              "            1 receive waited on it empty, 0.050 ms in all;\n"
              "            longest 'job 1', 0.000 ms (in at 0.045 ms, out at 0.045 ms)\n"
              "queue       /out: 1 sent, 0 received; largest depth 1 (capacity 2), first\n"
              "            reached at 0.080 ms; 0 sends waited on it full, 0.000 ms in all;\n"
              "            0 receives waited on it empty, 0.000 ms in all\n"
              "process     source pid 101: 3 queue calls (1 mq_open, 2 mq_timedsend);\n"
              "            0 calls waited, 0.000 ms in all; 1 pause, 0.040 ms in all;\n"
              "            runnable 0.000 ms, running 0.100 ms\n"
              "process     middle pid 202: 4 queue calls (2 mq_open, 1 mq_timedreceive, 1\n"
              "            mq_timedsend); 1 call waited, 0.050 ms in all;\n"
              "            1 pause, 0.010 ms in all; runnable 0.010 ms, running 0.057 ms\n"
              "wake-ups    1 of 1 blocked call ended by a wake-up: 1 receive woken from inside\n"
              "            source's mq_timedsend\n"
              "wake to run 10 us median, 10 us largest (from the wake to running on a CPU\n"
              "            again)\n"
              "order       0 events out of causal order (a receive ended before its send began)\n"
              "corrections none: the kernel's record has one clock for every CPU, and no time\n"
              "            is moved\n"
              "note        the kernel records without stopping the programs, and shows no\n"
              "            record's bytes: each record is named by its queue and its order\n"
              "            there, matched in each queue's order (priority, then first in, first\n"
              "            out)\n");
    // A record whose text the record does not carry is named by its queue
    // and its order there.
    ASSERT_EQ(m.records.size(), 2U);
    EXPECT_EQ(m.records[0].text, "job 1");
    EXPECT_EQ(m.records[1].text, "record 1 of /out");
}

// Where two processes run one program, a waker is told by its pid too.
TEST(QueuesSummary, TellsAWakerApartFromAnotherOfItsProgram) {
    Events e;
    e.t.calls.clear();
    e.start(kFervane, "worker", 0);
    e.start(kTolvisse, "worker", 1);
    Call& made = e.add(kFervane, "mq_open");
    made.queue = "jobs";
    made.creates = true;
    made.capacity = 4;
    made.result = 3;
    const std::size_t take = e.call(kTolvisse, "mq_timedreceive", 10, 60);
    e.t.calls[take].fd = 3;
    e.out(12, 1, kTolvisse, 'S');
    const std::size_t give = e.call(kFervane, "mq_timedsend", 40, 50, "job 1");
    e.t.calls[give].fd = 3;
    e.wake(45, kTolvisse, kFervane);
    e.in(55, 1, kTolvisse);
    const Model m = e.end(100);
    const std::string s = trace::summary(e.t, m, kernel_about("by hand", "one program twice"));
    const std::size_t at = s.find("\nwake-ups");
    ASSERT_NE(at, std::string::npos) << s;
    EXPECT_EQ(s.substr(at + 1, s.find("\nwake to run") - at),
              "wake-ups    1 of 1 blocked call ended by a wake-up: 1 receive woken from inside\n"
              "            worker pid 101's mq_timedsend\n");
}

// A record longer than 40 bytes is shown by its first 40 and its length,
// its text kept whole in the model.
TEST(QueuesSummary, ShowsALongRecordByItsFirstBytes) {
    const std::string whole(40, 'w');
    const std::string long_one = std::string(45, 'a') + "END";
    const Trace t = read_text(
        "1 1.000000000 execve(\"/bin/big\", [\"big\"], 0x7ffc /* 1 var */) = 0 <0.000100000>\n"
        "1 1.001000000 mq_open(\"big\", O_RDWR|O_CREAT|O_EXCL, 0600, {mq_flags=0, mq_maxmsg=4, mq_msgsize=64, "
        "mq_curmsgs=0}) = 3 <0.000010000>\n"
        "1 1.002000000 mq_timedsend(3, \"" + whole + "\", 40, 0, NULL) = 0 <0.000010000>\n"
        "1 1.003000000 mq_timedsend(3, \"" + long_one + "\", 48, 0, NULL) = 0 <0.000010000>\n"
        "1 1.004000000 mq_timedreceive(3, \"" + whole + "\", 64, [0], NULL) = 40 <0.000010000>\n"
        "1 1.009000000 mq_timedreceive(3, \"" + long_one + "\", 64, [0], NULL) = 48 <0.000010000>\n"
        "1 1.010000000 +++ exited with 0 +++\n");
    const Model m = trace::build(t);
    const std::string s = trace::summary(t, m, small_about());
    EXPECT_NE(s.find("longest 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...' (48 bytes),"), std::string::npos) << s;
    ASSERT_EQ(m.records.size(), 2U);
    EXPECT_EQ(m.records[1].text, long_one);
}

}  // namespace
