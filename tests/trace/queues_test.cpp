// The model stage, its queues (model/model.h's Model::queues, queue_of):
// runs of the fixture programs of tests/fixtures recorded with strace 6.1,
// whose answers are known (each queue by name and generation, its capacity,
// the records in the order each queue gave them out, the failures by
// error), and strace lines and kernel events written by hand for the
// descriptors followed (fork, exec, dup2, dup3, fcntl, close) and for the
// calls whose queue cannot be told; and the kernel's own record of the
// pipeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "model/events.h"
#include "model/model.h"
#include "record/kernel.h"

namespace {

using namespace fixtures;
using trace::Call;
using trace::Model;
using trace::Trace;

// A queue's name and generation, its capacity, and its records as they
// went out ("'job 2' prio 5"), those never received after them with "left".
std::string queue_text(const Trace& t, const Model& m, std::size_t q) {
    const trace::Queue& k = m.queues[q];
    std::string s = k.name + " #" + std::to_string(k.generation) + " capacity " +
                    (k.capacity_known ? std::to_string(k.capacity) : std::string("?")) +
                    (k.made ? "" : " found") + ", largest depth ";
    int top = 0;
    for (const trace::Step& st : k.depth) top = std::max(top, st.depth);
    s += std::to_string(top) + ":";
    std::vector<const trace::Record*> out;
    for (const std::size_t r : k.records) {
        if (m.records[r].received) out.push_back(&m.records[r]);
    }
    std::stable_sort(out.begin(), out.end(), [&t](const trace::Record* a, const trace::Record* b) {
        return t.calls[a->receive].end < t.calls[b->receive].end;
    });
    for (const trace::Record* r : out) s += " '" + r->text + "' " + std::to_string(r->priority);
    for (const std::size_t r : k.records) {
        if (!m.records[r].received) s += " left '" + m.records[r].text + "'";
    }
    if (k.unmatched > 0) s += " unmatched " + std::to_string(k.unmatched);
    return s + "\n";
}

// Every queue, then the failed calls by queue and error, then the sends
// and receives whose queue is not known.
std::string queues_text(const Trace& t, const Model& m) {
    std::string s;
    for (std::size_t q = 0; q < m.queues.size(); ++q) s += queue_text(t, m, q);
    std::map<std::string, int> failed;
    for (const std::size_t i : m.failures) {
        const int q = m.queue_of[i];
        ++failed[t.calls[i].name + " " + t.calls[i].error + " on " +
                 (q < 0 ? std::string("none") : m.queues[static_cast<std::size_t>(q)].name)];
    }
    for (const auto& [what, n] : failed) s += "failed " + what + " x" + std::to_string(n) + "\n";
    if (m.unplaced > 0) s += "unplaced " + std::to_string(m.unplaced) + "\n";
    return s;
}

struct FixtureRun {
    const char* file;
    const char* queues;  // queues_text()
};

void PrintTo(const FixtureRun& c, std::ostream* os) { *os << c.file; }

class FixtureQueues : public ::testing::TestWithParam<FixtureRun> {};

TEST_P(FixtureQueues, AreTheKnownAnswer) {
    const FixtureRun& c = GetParam();
    const Trace t = read_fixture(c.file);
    EXPECT_TRUE(t.unread.empty()) << "line " << (t.unread.empty() ? 0 : t.unread.front());
    const Model m = trace::build(t);
    EXPECT_EQ(queues_text(t, m), c.queues);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FixtureQueues,
    ::testing::Values(
        // Two queues, the middle between them: each record on each queue.
        FixtureRun{"strace-6.1-fixture-pipeline.strace",
                   "/stage1 #0 capacity 10, largest depth 5: 'item 1' 0 'item 2' 0 'item 3' 0 'item 4' 0 'item 5' 0\n"
                   "/stage2 #0 capacity 10, largest depth 2: 'item 1 via middle' 0 'item 2 via middle' 0 "
                   "'item 3 via middle' 0 'item 4 via middle' 0 'item 5 via middle' 0\n"},
        // Each producer's records in the order it sent them.
        FixtureRun{"strace-6.1-fixture-two-producers-one-consumer.strace",
                   "/jobs #0 capacity 10, largest depth 9: 'alpha 1' 0 'alpha 2' 0 'alpha 3' 0 'alpha 4' 0 "
                   "'alpha 5' 0 'beta 1' 0 'beta 2' 0 'beta 3' 0 'beta 4' 0 'beta 5' 0\n"},
        // Highest priority first, first in first out within one.
        FixtureRun{"strace-6.1-fixture-priorities.strace",
                   "/prio #0 capacity 10, largest depth 5: 'job 2' 5 'job 4' 5 'job 3' 3 'job 1' 1 'job 5' 0\n"},
        FixtureRun{"strace-6.1-fixture-capacity-three.strace",
                   "/jobs #0 capacity 3, largest depth 3: 'job 1' 0 'job 2' 0 'job 3' 0 'job 4' 0 'job 5' 0 "
                   "'job 6' 0 'job 7' 0 'job 8' 0 'job 9' 0 'job 10' 0\n"
                   "failed mq_timedsend EAGAIN on /jobs x1\n"},
        FixtureRun{"strace-6.1-fixture-nonblocking.strace",
                   "/jobs #0 capacity 2, largest depth 2: 'job 1' 0 'job 2' 0\n"
                   "failed mq_timedreceive EAGAIN on /jobs x2\nfailed mq_timedsend EAGAIN on /jobs x1\n"},
        FixtureRun{"strace-6.1-fixture-timed-receive.strace",
                   "/jobs #0 capacity 4, largest depth 1: 'job 1' 2\nfailed mq_timedreceive ETIMEDOUT on /jobs x1\n"},
        FixtureRun{"strace-6.1-fixture-notify-signal.strace",
                   "/jobs #0 capacity 4, largest depth 1: 'job 1' 0\nfailed mq_notify EBUSY on /jobs x1\n"},
        // The name made anew is a queue of its own; the old descriptor
        // still reaches the old one.
        FixtureRun{"strace-6.1-fixture-unlink-recreate.strace",
                   "/jobs #0 capacity 2, largest depth 1: 'old 1' 0\n/jobs #1 capacity 4, largest depth 1: 'new 1' 0\n"
                   "failed mq_open ENOENT on none x1\n"},
        FixtureRun{"strace-6.1-fixture-inherited-descriptor.strace",
                   "/jobs #0 capacity 3, largest depth 1: 'job from child' 3\n"},
        // strace shows both receives interrupted (ERESTARTSYS): the first,
        // followed by another call, failed with EINTR; the second, entered
        // again at once, went on and took the record.
        FixtureRun{"strace-6.1-fixture-interrupted-receive.strace",
                   "/jobs #0 capacity 4, largest depth 1: 'job 1' 0\nfailed mq_timedreceive EINTR on /jobs x1\n"}),
    [](const auto& info) { return fixture_test_name(info.param.file); });

// The 4th send of a queue of 3 waits until a receive makes room, and the
// depth never goes above 3; the try before it, non-blocking, waited for
// nothing. (Whether a later send finds room depends on the two processes'
// pace.)
TEST(FixtureQueues, CapacityThreeHoldsThreeAndTheFourthSendWaits) {
    const Trace t = read_fixture("strace-6.1-fixture-capacity-three.strace");
    const Model m = trace::build(t);
    ASSERT_EQ(m.queues.size(), 1U);
    for (const trace::Step& st : m.queues[0].depth) EXPECT_LE(st.depth, 3);
    std::vector<std::string> waited;
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        if (m.blocked[i]) waited.push_back(t.calls[i].record);
        if (t.calls[i].failed) failed.push_back(t.calls[i].record + " " + t.calls[i].error);
    }
    ASSERT_FALSE(waited.empty());
    EXPECT_EQ(waited.front(), "job 4");
    EXPECT_EQ(failed, (std::vector<std::string>{"job 4 EAGAIN"}));
}

// A non-blocking descriptor, opened so or made so by mq_setattr, never
// waits, even where the depth says a blocking one would have.
TEST(FixtureQueues, CallsOnANonBlockingDescriptorDoNotWait) {
    const Trace t = read_fixture("strace-6.1-fixture-nonblocking.strace");
    const Model m = trace::build(t);
    std::vector<bool> nonblocking;
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        if (t.calls[i].name == "mq_timedreceive" || t.calls[i].name == "mq_timedsend") {
            nonblocking.push_back(m.nonblocking[i]);
            EXPECT_FALSE(m.blocked[i]) << "line " << t.calls[i].line;
        }
    }
    // Five on the descriptor opened with O_NONBLOCK, then the first call on
    // the second after its mq_setattr, and the two after it.
    EXPECT_EQ(nonblocking, std::vector<bool>(7, true));
}

// strace 6.1's lines, as `strace -f` prints them, of a parent with two
// queues that hands its descriptors on: 3 (/a) made to stay open on exec
// with F_SETFD, 7 a dup2 of 4 (/b), 8 a dup3 of 3 closed on exec, 10 an
// F_DUPFD_CLOEXEC of 4; a child forked and exec'd, and a thread sharing
// the parent's table (CLONE_FILES), which sees /c opened after it began.
// Process 9, whose start the record does not hold, receives on a
// descriptor it never shows opening: which queue it took a record from is
// not known.
constexpr char kHandedOn[] =
    "1 1.000000000 mq_open(\"a\", O_RDWR|O_CREAT|O_EXCL, 0600, {mq_flags=0, mq_maxmsg=4, mq_msgsize=64, "
    "mq_curmsgs=0}) = 3 <0.000010000>\n"
    "1 1.000100000 mq_open(\"b\", O_RDWR|O_CREAT|O_EXCL, 0600, {mq_flags=0, mq_maxmsg=2, mq_msgsize=64, "
    "mq_curmsgs=0}) = 4 <0.000010000>\n"
    "1 1.000200000 fcntl(3, F_SETFD, 0)     = 0 <0.000010000>\n"
    "1 1.000300000 dup2(4, 7)               = 7 <0.000010000>\n"
    "1 1.000400000 dup3(3, 8, O_CLOEXEC)    = 8 <0.000010000>\n"
    "1 1.000500000 fcntl(4, F_DUPFD_CLOEXEC, 10) = 10 <0.000010000>\n"
    "1 1.000600000 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, "
    "child_tidptr=0x7f0000000a10) = 2 <0.000010000>\n"
    "1 1.000650000 clone(child_stack=0x7f0000100000, flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|"
    "CLONE_THREAD|CLONE_SYSVSEM|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, "
    "parent_tid=[4], tls=0x7f0000100640, child_tidptr=0x7f0000100910) = 4 <0.000010000>\n"
    "2 1.000700000 execve(\"/x/child\", [\"child\"], 0x1 /* 1 var */) = 0 <0.000010000>\n"
    "2 1.000800000 mq_timedsend(3, \"to a\", 4, 0, NULL) = 0 <0.000010000>\n"
    "2 1.000900000 mq_timedsend(7, \"to b\", 4, 0, NULL) = 0 <0.000010000>\n"
    "2 1.001000000 mq_timedsend(8, \"on 8\", 4, 0, NULL) = -1 EBADF (Bad file descriptor) <0.000010000>\n"
    "2 1.001100000 mq_timedsend(10, \"on 10\", 5, 0, NULL) = -1 EBADF (Bad file descriptor) <0.000010000>\n"
    "1 1.001150000 mq_open(\"c\", O_RDWR|O_CREAT, 0600, NULL) = 11 <0.000010000>\n"
    "4 1.001170000 mq_timedsend(11, \"to c\", 4, 0, NULL) = 0 <0.000010000>\n"
    "1 1.001200000 close(3)                 = 0 <0.000010000>\n"
    "1 1.001300000 mq_timedreceive(3, 0x7ffe00000000, 64, NULL, NULL) = -1 EBADF (Bad file descriptor) "
    "<0.000010000>\n"
    "1 1.001400000 mq_timedreceive(8, \"to a\", 64, [0], NULL) = 4 <0.000010000>\n"
    "1 1.001500000 mq_timedreceive(10, \"to b\", 64, [0], NULL) = 4 <0.000010000>\n"
    "9 1.001600000 mq_timedreceive(5, \"to c\", 64, [0], NULL) = 4 <0.000010000>\n"
    "2 1.001700000 +++ exited with 0 +++\n"
    "1 1.001800000 +++ exited with 0 +++\n";

TEST(Descriptors, AreFollowedThroughForkExecDupAndClose) {
    const Trace t = read_text(kHandedOn);
    ASSERT_EQ(t.unread, std::vector<std::size_t>{});
    const Model m = trace::build(t);
    EXPECT_EQ(queues_text(t, m),
              "/a #0 capacity 4, largest depth 1: 'to a' 0\n"
              "/b #0 capacity 2, largest depth 1: 'to b' 0\n"
              "/c #0 capacity ?, largest depth 1: left 'to c'\n"
              "failed mq_timedreceive EBADF on none x1\n"
              "failed mq_timedsend EBADF on none x2\n"
              "unplaced 1\n");
    // The receive whose queue is not known is drawn as no record's end.
    for (const trace::Record& r : m.records) {
        if (r.received) {
            EXPECT_NE(t.calls[r.receive].pid, 9) << r.text;
        }
    }
}

// The kernel's record gives each call's descriptor (mqdes): two queues
// opened by two programs, each taking the highest priority of its own
// queue first; a receive on a descriptor no open gave is counted apart.
TEST(Descriptors, TheKernelsRecordIsMatchedPerQueue) {
    Events e;
    const auto open = [&e](int pid, const char* name, int fd) {
        Call& c = e.add(pid, "mq_open");
        c.queue = name;
        c.creates = true;
        c.capacity = 10;
        c.result = fd;
    };
    const auto on = [&e](std::size_t i, int fd, unsigned priority) {
        e.t.calls[i].fd = fd;
        e.t.calls[i].priority = priority;
    };
    open(kFervane, "a", 3);
    open(kFervane, "b", 4);
    open(kTolvisse, "b", 3);
    open(kTolvisse, "a", 5);
    on(e.call(kFervane, "mq_timedsend", 10, 11, "a low"), 3, 1);
    on(e.call(kFervane, "mq_timedsend", 12, 13, "b only"), 4, 0);
    on(e.call(kFervane, "mq_timedsend", 14, 15, "a high"), 3, 9);
    on(e.call(kTolvisse, "mq_timedreceive", 20, 21), 5, 0);
    on(e.call(kTolvisse, "mq_timedreceive", 22, 23), 3, 0);
    on(e.call(kTolvisse, "mq_timedreceive", 24, 25), 5, 0);
    on(e.call(kTolvisse, "mq_timedreceive", 26, 27), 6, 0);
    const Model m = e.end(100);
    EXPECT_EQ(queues_text(e.t, m),
              "/a #0 capacity 10, largest depth 2: 'a high' 9 'a low' 1\n"
              "/b #0 capacity 10, largest depth 1: 'b only' 0\n"
              "unplaced 1\n");
}

// The kernel's own record of the pipeline (Linux 7.3, kept under
// tests/traces): each call's queue through the descriptors the record
// gives, each record's text from its first bytes. The record holds no
// probe of the opens' attributes, and no send slept: the capacities are
// not known.
TEST(Descriptors, TheKernelsOwnRecordOfThePipeline) {
    Trace t;
    const std::string why = read_kept("kernel-7.3-fixture-pipeline", t);
    if (!trace::kernel::built()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const Model m = trace::build(t);
    EXPECT_EQ(queues_text(t, m),
              "/stage1 #0 capacity ?, largest depth 4: 'item 1' 0 'item 2' 0 'item 3' 0 'item 4' 0 'item 5' 0\n"
              "/stage2 #0 capacity ?, largest depth 4: 'item 1 via middle' 0 'item 2 via middle' 0 "
              "'item 3 via middle' 0 'item 4 via middle' 0 'item 5 via middle' 0\n");
    // Its programs run themselves again (/proc/self/exe) for each stage:
    // each process stays the pipeline, by its whole name.
    std::string programs;
    for (const trace::Process& p : m.processes) {
        if (!p.program.empty() && p.program != "serveur-trace") programs += p.program + "\n";
    }
    EXPECT_EQ(programs, "pipeline\npipeline\npipeline\npipeline\n");
}

// Two records of one text and two priorities: the receive that shows it
// took priority 7 took the one sent second, the kernel's order.
TEST(Descriptors, RecordsOfOneTextAreMatchedByThePriorityTheReceiveShows) {
    const Trace t = read_text(
        "1 1.000000000 mq_open(\"p\", O_RDWR|O_CREAT|O_EXCL, 0600, {mq_flags=0, mq_maxmsg=4, mq_msgsize=64, "
        "mq_curmsgs=0}) = 3 <0.000010000>\n"
        "1 1.000100000 mq_timedsend(3, \"same\", 4, 1, NULL) = 0 <0.000010000>\n"
        "1 1.000200000 mq_timedsend(3, \"same\", 4, 7, NULL) = 0 <0.000010000>\n"
        "1 1.000300000 mq_timedreceive(3, \"same\", 64, [7], NULL) = 4 <0.000010000>\n"
        "1 1.000400000 mq_timedreceive(3, \"same\", 64, [1], NULL) = 4 <0.000010000>\n"
        "1 1.000500000 +++ exited with 0 +++\n");
    const Model m = trace::build(t);
    EXPECT_EQ(queues_text(t, m), "/p #0 capacity 4, largest depth 2: 'same' 7 'same' 1\n");
}

// The kernel's own record of the receives interrupted by signals (Linux
// 7.3): as strace's, the first failed with EINTR, the second went on after
// its handler, one call from its first entry.
TEST(Descriptors, TheKernelsOwnRecordOfAnInterruptedReceive) {
    Trace t;
    const std::string why = read_kept("kernel-7.3-fixture-interrupted-receive", t);
    if (!trace::kernel::built()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const Model m = trace::build(t);
    EXPECT_EQ(queues_text(t, m), "/jobs #0 capacity ?, largest depth 1: 'job 1' 0\nfailed mq_timedreceive EINTR on /jobs x1\n");
    std::vector<std::string> receives;
    for (const Call& c : t.calls) {
        if (c.name == "mq_timedreceive") receives.push_back(c.failed ? c.error : std::to_string(c.result));
    }
    EXPECT_EQ(receives, (std::vector<std::string>{"EINTR", "5"}));
    // The receive that went on took its record when the send woke it, not
    // when the signal did: out after in, and the queue empty again.
    ASSERT_EQ(m.records.size(), 1U);
    EXPECT_GE(m.records[0].received_at, m.records[0].sent_at);
    ASSERT_EQ(m.queues.size(), 1U);
    EXPECT_EQ(m.queues[0].depth.back().depth, 0);
}

}  // namespace
