// The model stage (model/model.h) on runs traced by strace: the depth, the
// waits and each record's time in the queue of small traces written by hand
// whose answer is known; the queue's capacity as the creating open asked;
// failed calls that are neither records nor waits; the corrections where
// strace's stamps put an effect before its cause; and the recorded runs of
// tests/traces, whole and holding together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"

namespace {

using namespace fixtures;
using trace::Model;
using trace::Trace;

// ---------------------------------------------------------------- runs written by hand

TEST(Model, DepthWaitsAndTimeInQueueOfASmallRun) {
    // The expected times below are milliseconds after the origin, which is 1000 s in nanoseconds.
    const Trace t = read_text(kSmallRun);
    ASSERT_TRUE(t.unread.empty());
    const Model m = trace::build(t);
    EXPECT_EQ(m.capacity, 2);
    EXPECT_EQ(m.origin, 1000000000000);
    EXPECT_EQ(ms(m, m.finish), 11.0);
    EXPECT_EQ(m.corrections, 0);
    EXPECT_EQ(m.unmatched, 0);

    // The first two sends fill the queue of two by 3.01. The third can only enter once the receive
    // at 6.01 has made room, so it shows at 6.02, and the last two receives empty the queue.
    std::vector<std::pair<double, int>> depth;
    depth.reserve(m.depth.size());
    for (const trace::Step& s : m.depth) depth.emplace_back(ms(m, s.at), s.depth);
    EXPECT_EQ(depth, (std::vector<std::pair<double, int>>{
                         {0, 0}, {2.01, 1}, {3.01, 2}, {6.01, 1}, {6.02, 2}, {7.01, 1}, {8.01, 0}}));

    ASSERT_EQ(m.records.size(), 3U);
    std::vector<std::string> texts;
    std::vector<double> in_queue;
    for (const trace::Record& r : m.records) {
        EXPECT_TRUE(r.entered && r.received) << r.text;
        texts.push_back(r.text);
        // A record's time in the queue runs from its entry to its receipt: 6.01 - 2.01, 7.01 -
        // 3.01 and 8.01 - 6.02. These are differences of doubles, so they are compared with a
        // tolerance.
        in_queue.push_back(ms(m, r.received_at) - ms(m, r.sent_at));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"A 0", "A 1", "A 2"}));
    EXPECT_NEAR(in_queue[0], 4.0, 1e-9);
    EXPECT_NEAR(in_queue[1], 4.0, 1e-9);
    EXPECT_NEAR(in_queue[2], 1.99, 1e-9);

    std::vector<std::string> states;
    for (const trace::Interval& iv : m.intervals) {
        // Each interval becomes one line of text, and a state that is neither of the first two is
        // written as a receive.
        const char* what = iv.state == trace::State::pausing        ? "pause"
                           : iv.state == trace::State::blocked_send ? "send"
                                                                    : "receive";
        std::ostringstream s;
        s << iv.pid << " " << what << " " << ms(m, iv.from) << "-" << ms(m, iv.to);
        states.push_back(s.str());
    }
    // Sorting makes the comparison independent of the order in which the model lists its
    // intervals. The producer's one wait, 4-6.02, ends when its record enters, not when the
    // receive at 6.01 makes room; the consumer's wait from 9 lasts to the finish at 11.
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"10 pause 2.01-3", "10 pause 3.01-4", "10 pause 6.02-7.5",
                                                "10 send 4-6.02", "11 pause 6.01-7", "11 pause 7.01-8",
                                                "11 pause 8.01-9", "11 receive 9-11"}));

    // The failures are places in the trace's calls, so their labels are looked up there. A call
    // that failed still has to be listed, though it made no record.
    std::vector<std::string> failures;
    failures.reserve(m.failures.size());
    for (const std::size_t i : m.failures) failures.push_back(trace::label(t.calls[i]));
    EXPECT_EQ(failures, (std::vector<std::string>{"mq_open failed: EEXIST", "mq_timedsend failed: EMSGSIZE"}));
    ASSERT_EQ(m.processes.size(), 2U);
    EXPECT_EQ(m.processes[0].role, trace::Role::producer);
    EXPECT_TRUE(m.processes[0].ended && !m.processes[0].exit.killed);
    EXPECT_EQ(m.processes[1].role, trace::Role::consumer);
    EXPECT_TRUE(m.processes[1].exit.killed);
}

// Fervane (pid 10) and Tolvisse (pid 11) start, as strace shows it.
const char kTwoStarts[] =
        "10 1000.000000000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1 /* 1 var */) = 0 <0.000100000>\n"
        "11 1000.000100000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1 /* 1 var */) = 0 <0.000100000>\n";

// The queue's capacity is the one the open that created it asked, whatever
// the other opens ask: the exclusive open that succeeded, or else the first
// creating open that succeeded (the run starts without the queue).
struct CreationCase {
    // Also the last part of the test's name, so it must be unique among the cases and hold only
    // characters gtest allows in a name.
    const char* name;
    std::vector<const char*> opens;  // "PID FLAGS MAXMSG RESULT", in order
    int capacity;                    // 0: not known
};

// gtest finds this by the type's namespace and uses it in messages; without it a case would be
// printed as raw bytes.
void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

class ModelCapacity : public ::testing::TestWithParam<CreationCase> {};

TEST_P(ModelCapacity, IsTheCreatingOpens) {
    const CreationCase& c = GetParam();
    // Each open becomes one line of strace output, 1 ms after the one before, so the cases' order
    // is the order in time. The counter is pasted in as a digit: 1 gives 1000.001000000. A case
    // can therefore have at most nine opens, since 10 would give 1000.0010000000, the time of the
    // first again.
    std::string text = kTwoStarts;
    int at = 1;
    for (const char* open : c.opens) {
        std::istringstream words(open);
        std::string pid;
        std::string flags;
        std::string maxmsg;
        std::string result;
        // The words are split at white space, so the flags of a case must be written without any.
        words >> pid >> flags >> maxmsg >> result;
        text.append(pid).append(" 1000.00").append(std::to_string(at++));
        text.append("000000 mq_open(\"serveur\", ").append(flags);
        text.append(", 0666, {mq_flags=0, mq_maxmsg=").append(maxmsg);
        text.append(", mq_msgsize=500, mq_curmsgs=0}) = ");
        // "ok" becomes descriptor 3, and any other word the name of the error after -1. The text
        // in brackets is the one for EEXIST, the only error the cases use.
        text.append(result == "ok" ? std::string("3") : "-1 " + result + " (File exists)").append(" <0.000010000>\n");
    }
    const Trace t = read_text(text);
    // A line the reader could not take would leave the model without that open, and the checks
    // below would then be about another run.
    ASSERT_TRUE(t.unread.empty());
    const Model m = trace::build(t);
    EXPECT_EQ(m.capacity, c.capacity);
    EXPECT_EQ(m.capacity_known, c.capacity > 0);
    // Every open in the text asks for messages of 500 bytes, so the size is 500 whenever some open
    // counts as the creating one, and 0 otherwise.
    EXPECT_EQ(m.message_size, c.capacity > 0 ? 500 : 0);
    // The run has opens but no sends, so the largest depth is 0. The sentence for an unknown
    // capacity is wrapped in the summary, so the expected text includes the line break and the
    // indent.
    const std::string summary = trace::summary(t, m, trace::About());
    EXPECT_NE(summary.find(c.capacity > 0 ? "\ndepth       largest 0 (capacity " + std::to_string(c.capacity) + ")\n"
                                          : std::string("\ndepth       largest 0 (capacity not known: no open in "
                                                        "the record created the\n            queue)\n")),
              std::string::npos)
        << summary;
}

// In the last case Tolvisse's open does succeed and shows a maximum of 10, but it has no O_CREAT,
// so it tells nothing about the queue's making.
INSTANTIATE_TEST_SUITE_P(
    Opens, ModelCapacity,
    ::testing::Values(
        // Fervane's makes the queue for 5; Tolvisse's exclusive open fails,
        // its open as it stands asks for 10 and is not the queue's making.
        CreationCase{"ProducerMadeItForFive",
                     {"10 O_RDWR|O_CREAT|O_EXCL 5 ok", "11 O_RDWR|O_CREAT|O_EXCL 10 EEXIST", "11 O_RDWR|O_CREAT 10 ok"},
                     5},
        CreationCase{"ConsumerMadeItForTen",
                     {"11 O_RDWR|O_CREAT|O_EXCL 10 ok", "10 O_RDWR|O_CREAT|O_EXCL 5 EEXIST", "10 O_RDWR|O_CREAT 5 ok"},
                     10},
        // Without O_EXCL, the first that succeeded made it.
        CreationCase{"FirstOfTheNonExclusive", {"10 O_RDWR|O_CREAT 5 ok", "11 O_RDWR|O_CREAT 10 ok"}, 5},
        // An exclusive open that succeeded made it, whatever began before.
        CreationCase{"ExclusiveOverAnEarlierNonExclusive", {"11 O_RDWR|O_CREAT 10 ok", "10 O_RDWR|O_CREAT|O_EXCL 5 ok"},
                     5},
        // None succeeded: there is no queue, and no capacity to tell.
        CreationCase{"NoneSucceeded", {"10 O_RDWR|O_CREAT|O_EXCL 5 EEXIST", "11 O_RDWR 10 ok"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed send and a failed receive are neither records nor waits, though
// the receive lasted while the queue was empty and the send while it was
// full.
TEST(Model, FailedSendsAndReceivesAreNeitherRecordsNorWaits) {
    // The queue holds one record. The first receive finds it empty from 2 to 4 ms and times out;
    // "A 0" then fills it, and the send of "A 1" times out against the full queue from 6 to 8 ms.
    const Trace t = read_text(
        std::string(kTwoStarts) +
        "10 1000.001000000 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=1, "
        "mq_msgsize=500, mq_curmsgs=0}) = 3 <0.000010000>\n"
        "11 1000.002000000 mq_timedreceive(3, 0x7ffd, 510, NULL, {tv_sec=1, tv_nsec=0}) = -1 ETIMEDOUT (Connection "
        "timed out) <0.002000000>\n"
        "10 1000.005000000 mq_timedsend(3, \"A 0\\0\"..., 500, 0, NULL) = 0 <0.000010000>\n"
        "10 1000.006000000 mq_timedsend(3, \"A 1\\0\"..., 500, 0, {tv_sec=1, tv_nsec=0}) = -1 ETIMEDOUT (Connection "
        "timed out) <0.002000000>\n"
        "11 1000.009000000 mq_timedreceive(3, \"A 0\\0\"..., 510, NULL, NULL) = 500 <0.000010000>\n"
        "10 1000.010000000 +++ exited with 0 +++\n"
        "11 1000.011000000 +++ exited with 0 +++\n");
    ASSERT_TRUE(t.unread.empty());
    const Model m = trace::build(t);
    ASSERT_EQ(m.records.size(), 1U);
    EXPECT_EQ(m.records[0].text, "A 0");
    // Places count calls in the order they began, the two execve calls and the open being 0 to 2.
    // The receive that timed out is 3, the good send 4, the failed send 5 and the good receive 6.
    EXPECT_EQ(m.records[0].send, 4U);
    EXPECT_EQ(m.records[0].receive, 6U);
    EXPECT_EQ(m.failures, (std::vector<std::size_t>{3, 5}));
    for (const std::size_t i : m.failures) EXPECT_FALSE(m.blocked[i]) << i;
    // Were a timed-out call taken for a wait, an interval with a blocked state would turn up here.
    for (const trace::Interval& iv : m.intervals) EXPECT_EQ(iv.state, trace::State::pausing) << iv.pid;
    // "A 1" never entered, so the depth stays within the capacity of one.
    EXPECT_EQ(trace::largest_depth(m).depth, 1);
}

// Where the processes' time stamps disagree with cause and effect, the
// model moves the later event, and counts it.
struct CorrectionCase {
    const char* name;
    // These lines follow the two execve lines of the test, so pid 1 is Fervane and pid 2 Tolvisse.
    const char* trace;
    // How many events the model has to move; 0 where the stamps already agree with cause and
    // effect.
    int corrections;
    std::vector<std::pair<double, int>> depth;  // ms, depth
};

void PrintTo(const CorrectionCase& c, std::ostream* os) { *os << c.name; }

class ModelCorrection : public ::testing::TestWithParam<CorrectionCase> {};

TEST_P(ModelCorrection, CauseComesBeforeEffect) {
    const CorrectionCase& c = GetParam();
    // Both programs start at 1000 s, which makes that the origin: a stamp of 1000.0022 in a case
    // reads as 2.2 ms in its expected depth.
    const Trace t = read_text(std::string(
        "1 1000.000000000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1) = 0 <0.000000001>\n"
        "2 1000.000000000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.000000001>\n") + c.trace);
    ASSERT_TRUE(t.unread.empty());
    const Model m = trace::build(t);
    EXPECT_EQ(m.corrections, c.corrections);
    std::vector<std::pair<double, int>> depth;
    depth.reserve(m.depth.size());
    for (const trace::Step& s : m.depth) depth.emplace_back(ms(m, s.at), s.depth);
    // The order of steps at one instant matters. In SendEndsIntoAFullQueue the send of "B" ends at
    // 2.0, but "A" leaves the queue of one only at 2.1. "B" is moved to 2.1 and comes after the
    // receive, so the depth goes 1, 0, 1 and never shows 2.
    EXPECT_EQ(depth, c.depth);
    for (const trace::Record& r : m.records) {
        // A record never received has no time of receipt to compare, as with "A" in
        // SendCutShortNeverEntered.
        if (r.received) {
            EXPECT_LE(r.sent_at, r.received_at) << r.text;
        }
    }
}

// In ReceiveEndsBeforeItsSendEnds the receive ends at 2.2 and the send at 2.5; the send had begun
// at 2, so the record can have entered by 2.2 and both steps stand there. In
// ReceiveEndsBeforeItsSendBegins the receive ends at 2 but the send begins only at 3, so both
// steps stand at 3. A send with the result "?" did not return, and its record adds no step.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelCorrection,
    ::testing::Values(
        CorrectionCase{"None", "1 1000.001 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.000100>\n"
                               "2 1000.002 mq_timedreceive(3, \"A\", 1, NULL, NULL) = 1 <0.000100>\n",
                       0, {{0, 0}, {1.1, 1}, {2.1, 0}}},
        CorrectionCase{"ReceiveEndsBeforeItsSendEnds",
                       "2 1000.001 mq_timedreceive(3,  <unfinished ...>\n"
                       "1 1000.002 mq_timedsend(3, \"A\", 1, 0, NULL <unfinished ...>\n"
                       "2 1000.0022 <... mq_timedreceive resumed>\"A\", 1, NULL, NULL) = 1 <0.0012>\n"
                       "1 1000.0025 <... mq_timedsend resumed>) = 0 <0.0005>\n",
                       1, {{0, 0}, {2.2, 1}, {2.2, 0}}},
        CorrectionCase{"ReceiveEndsBeforeItsSendBegins",
                       "2 1000.001 mq_timedreceive(3, \"A\", 1, NULL, NULL) = 1 <0.001>\n"
                       "1 1000.003 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.0001>\n",
                       1, {{0, 0}, {3, 1}, {3, 0}}},
        CorrectionCase{"SendEndsIntoAFullQueue",
                       "1 1000.0 mq_open(\"s\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_maxmsg=1, mq_msgsize=1}) = 3 "
                       "<0.0000001>\n"
                       "1 1000.001 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.0001>\n"
                       "1 1000.0015 mq_timedsend(3, \"B\", 1, 0, NULL) = 0 <0.0005>\n"
                       "2 1000.0018 mq_timedreceive(3, \"A\", 1, NULL, NULL) = 1 <0.0003>\n"
                       "2 1000.003 mq_timedreceive(3, \"B\", 1, NULL, NULL) = 1 <0.0001>\n",
                       1, {{0, 0}, {1.1, 1}, {2.1, 0}, {2.1, 1}, {3.1, 0}}},
        CorrectionCase{"SameTextsInOrder",
                       "1 1000.001 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.0001>\n"
                       "1 1000.002 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.0001>\n"
                       "2 1000.003 mq_timedreceive(3, \"A\", 1, NULL, NULL) = 1 <0.0001>\n"
                       "2 1000.004 mq_timedreceive(3, \"A\", 1, NULL, NULL) = 1 <0.0001>\n",
                       0, {{0, 0}, {1.1, 1}, {2.1, 2}, {3.1, 1}, {4.1, 0}}},
        CorrectionCase{"SendCutShortNeverEntered",
                       "1 1000.001 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.0001>\n"
                       "1 1000.002 mq_timedsend(3, \"B\", 1, 0, NULL) = ?\n"
                       "1 1000.005 +++ killed by SIGKILL +++\n",
                       0, {{0, 0}, {1.1, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A send moved later by a correction is shown ending then, and the pause
// after it starts then: the pictures follow the corrected order too.
TEST(Model, ACallEndsNoEarlierThanItsRecordWasMoved) {
    // "B" begins at 1.5 against a queue of one still holding "A", and strace has it end at 2.0,
    // before the receive of "A" ends at 2.1. The failed send of "C" at 3 ms gives the producer a
    // later call, where the pause after "B" ends.
    const Trace t = read_text(
        "1 1000.0 execve(\"/x/Fervane\", [\"Fervane\"], 0x1) = 0 <0.0000001>\n"
        "2 1000.0 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.0000001>\n"
        "1 1000.0 mq_open(\"s\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_maxmsg=1, mq_msgsize=1}) = 3 <0.0000001>\n"
        "1 1000.001 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.0001>\n"
        "1 1000.0015 mq_timedsend(3, \"B\", 1, 0, NULL) = 0 <0.0005>\n"
        "1 1000.0030 mq_timedsend(3, \"C\", 1, 0, NULL) = -1 EINTR (Interrupted system call) <0.0001>\n"
        "2 1000.0018 mq_timedreceive(3, \"A\", 1, NULL, NULL) = 1 <0.0003>\n"
        "2 1000.003 mq_timedreceive(3, \"B\", 1, NULL, NULL) = 1 <0.0001>\n");
    const Model m = trace::build(t);
    ASSERT_EQ(m.corrections, 1);
    // "C" failed and is no record, so the records are "A" and "B", and index 1 is "B".
    const std::size_t b_send = m.records[1].send;
    // The correction lives only in the model: the trace keeps strace's own end, 2.0, while m.ends
    // holds the moved one, 2.1. Whatever draws a call's end must take it from m.ends to agree with
    // the depth.
    EXPECT_EQ(ms(m, t.calls[b_send].end), 2.0);
    EXPECT_EQ(ms(m, m.ends[b_send]), 2.1);
    EXPECT_TRUE(m.blocked[b_send]);
    std::vector<std::string> producer;
    for (const trace::Interval& iv : m.intervals) {
        // Only the producer's intervals are compared. It makes no receives, so a state other than
        // pausing is written as a send.
        if (iv.pid != 1) continue;
        std::ostringstream s;
        s << (iv.state == trace::State::pausing ? "pause " : "send ") << ms(m, iv.from) << "-" << ms(m, iv.to);
        producer.push_back(s.str());
    }
    EXPECT_EQ(producer, (std::vector<std::string>{"pause 1.1-1.5", "send 1.5-2.1", "pause 2.1-3"}));
}

TEST(Model, AReceiveOfARecordNoTracedCallSentIsCountedApart) {
    // The text has no send in the trace to pair with. If its receive were counted as a step all
    // the same, the depth would fall to -1; instead it goes to `unmatched` and leaves both the
    // records and the depth alone.
    const Trace t = read_text(
        "2 1000.0 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.0000001>\n"
        "2 1000.001 mq_timedreceive(3, \"left by an earlier run\", 510, NULL, NULL) = 22 <0.0001>\n");
    const Model m = trace::build(t);
    EXPECT_EQ(m.unmatched, 1);
    EXPECT_TRUE(m.records.empty());
    EXPECT_EQ(trace::largest_depth(m).depth, 0);
}

// ---------------------------------------------------------------- recorded runs

struct Recorded {
    // Read through read_fixture, and also the source of the test's name.
    const char* file;
    // Records that entered the queue, not calls made: the run without a queue has 20 sends that
    // failed, and 0 here.
    int sent;
    int received;
    // The largest depth reached, which the capacity bounds.
    int largest;
    bool ended;          // every program ended by itself
    int producer_waits;  // sends that waited on a full queue, at least
    int capacity;        // as the creating open asked; 0: no queue was made
};

void PrintTo(const Recorded& c, std::ostream* os) { *os << c.file; }

class RecordedRun : public ::testing::TestWithParam<Recorded> {};

// Runs recorded with strace 6.1 (Debian 12) and 6.13 (Debian 13, whose -x
// writes a whole string with a NUL in hexadecimal).
TEST_P(RecordedRun, ReadsWholeAndHoldsTogether) {
    const Recorded& c = GetParam();
    const Trace t = read_fixture(c.file);
    // With every line read, the counts below cover the whole recording; on failure the message
    // gives the first entry of `unread`.
    EXPECT_TRUE(t.unread.empty()) << "line " << (t.unread.empty() ? 0 : t.unread.front());
    const Model m = trace::build(t);
    EXPECT_EQ(m.capacity, c.capacity);
    EXPECT_EQ(m.capacity_known, c.capacity > 0);
    int sent = 0;
    int received = 0;
    std::vector<std::string> order;
    for (const trace::Record& r : m.records) {
        sent += r.entered ? 1 : 0;
        received += r.received ? 1 : 0;
        if (r.entered) order.push_back(r.text);
        if (r.received) {
            EXPECT_LE(r.sent_at, r.received_at) << r.text;
        }
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(received, c.received);
    // The records that entered must be numbered from 0 without a gap, a repeat or a change of
    // order.
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], "Automobile " + std::to_string(i));
    // Both start at 0, so the check of `low` says that the depth never went negative, which would
    // mean a receive was placed before its send.
    int low = 0;
    int high = 0;
    for (const trace::Step& s : m.depth) {
        low = std::min(low, s.depth);
        high = std::max(high, s.depth);
    }
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, c.largest);
    // What was sent and not received must still be in the queue: 10 in the runs where nothing was
    // received, 0 in those that ran through.
    EXPECT_EQ(m.depth.back().depth, c.sent - c.received);
    bool ended = true;
    for (const trace::Process& p : m.processes) {
        // Ending by itself means an exit with code 0 and no signal. Processes in another role are
        // passed over, so they cannot change the answer.
        if (p.role != trace::Role::other) ended = ended && p.ended && !p.exit.killed && p.exit.code == 0;
    }
    EXPECT_EQ(ended, c.ended);
    int waits = 0;
    for (const trace::Interval& iv : m.intervals) waits += iv.state == trace::State::blocked_send ? 1 : 0;
    EXPECT_GE(waits, c.producer_waits);
}

// In the cut-short and producer-killed runs ten records fill the queue and none is received, yet
// at least one send is expected to wait: a wait counts even if no room was ever made. File names
// hold dots and dashes, which gtest does not take in a test's name, so fixture_test_name supplies
// one.
INSTANTIATE_TEST_SUITE_P(
    Traces, RecordedRun,
    ::testing::Values(Recorded{"strace-6.1-launcher.strace", 20, 20, 1, true, 0, 10},
                      Recorded{"strace-6.1-producer-first.strace", 20, 20, 10, true, 1, 10},
                      Recorded{"strace-6.1-consumer-first.strace", 20, 20, 2, true, 0, 10},
                      Recorded{"strace-6.1-cut-short.strace", 10, 0, 10, false, 1, 10},
                      Recorded{"strace-6.1-no-queue.strace", 0, 0, 0, true, 0, 0},
                      Recorded{"strace-6.13-launcher.strace", 20, 20, 1, true, 0, 10},
                      Recorded{"strace-6.13-producer-first.strace", 20, 20, 10, true, 1, 10},
                      Recorded{"strace-6.13-producer-killed.strace", 10, 0, 10, false, 1, 10}),
    [](const auto& info) { return fixture_test_name(info.param.file); });

// In a producer-first run the queue fills to ten and the producer's
// eleventh send waits until the first receive has made room.
TEST(RecordedRun, ProducerFirstBlocksAtTheEleventhSendUntilTheFirstReceive) {
    for (const char* file : {"strace-6.1-producer-first.strace", "strace-6.13-producer-first.strace"}) {
        const Trace t = read_fixture(file);
        const Model m = trace::build(t);
        // Stops before records[10] is read, which would be out of bounds in a shorter run.
        ASSERT_GE(m.records.size(), 11U) << file;
        const trace::Record& first = m.records[0];
        const trace::Record& eleventh = m.records[10];
        ASSERT_TRUE(first.received) << file;
        EXPECT_EQ(eleventh.text, "Automobile 10");
        EXPECT_TRUE(m.blocked[eleventh.send]) << file;
        // The send began before the first receipt and its record entered no earlier than that, so
        // the wait spans the receive that made room. The two times may be equal, since a
        // correction can move the send to the very instant of the receipt.
        EXPECT_LT(t.calls[eleventh.send].start, first.received_at) << file;
        EXPECT_GE(eleventh.sent_at, first.received_at) << file;
        EXPECT_EQ(trace::largest_depth(m).depth, 10) << file;
    }
}

TEST(RecordedRun, FailedCallsAreFailuresNotRecords) {
    const Trace t = read_fixture("strace-6.1-no-queue.strace");
    const Model m = trace::build(t);
    std::map<std::string, int> labels;
    // Counting by label and comparing the whole map also rules out any other kind of failure. The
    // four opens fail, so there is no valid descriptor, and all 20 sends and 20 receives fail with
    // EBADF.
    for (const std::size_t i : m.failures) ++labels[trace::label(t.calls[i])];
    EXPECT_EQ(labels, (std::map<std::string, int>{{"mq_open failed: EMFILE", 4},
                                                  {"mq_timedreceive failed: EBADF", 20},
                                                  {"mq_timedsend failed: EBADF", 20}}));
    EXPECT_TRUE(m.records.empty());
}

}  // namespace
