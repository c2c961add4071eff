// The trace reader and the model of a run, on recorded strace output and on
// small traces written by hand whose answer is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model/events.h"
#include "record/kernel.h"
#include "model/model.h"
#include "output/outputs.h"
#include "record/strace_reader.h"
#include "command/session.h"

#ifndef SERVEUR_TRACES
#error "SERVEUR_TRACES must name the directory of the recorded traces"
#endif

namespace {

using trace::Call;
using trace::Model;
using trace::Trace;

Trace read_text(const std::string& text) {
    std::istringstream in(text);
    return trace::read(in);
}

Trace read_fixture(const std::string& name) {
    std::ifstream in(std::string(SERVEUR_TRACES) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    return trace::read(in);
}

// Milliseconds after the model's origin, to the nearest microsecond.
double ms(const Model& m, std::int64_t at) {
    const std::int64_t us = (at - m.origin + 500) / 1000;
    return static_cast<double>(us) / 1000.0;
}

// ---------------------------------------------------------------- reader

struct LineCase {
    const char* name;
    const char* text;
    const char* call;
    std::int64_t start;
    std::int64_t end;
    bool finished;
    bool failed;
    long long result;
    const char* error;
    const char* error_text;
    std::vector<std::string> args;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReaderLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReaderLine, ReadsTheCall) {
    const LineCase& c = GetParam();
    const Trace t = read_text(c.text);
    ASSERT_EQ(t.unread, std::vector<std::size_t>{});
    // The call of process 7; others may come between its halves.
    std::vector<Call> own;
    for (const Call& k : t.calls) {
        if (k.pid == 7) own.push_back(k);
    }
    ASSERT_EQ(own.size(), 1U);
    const Call& k = own[0];
    EXPECT_EQ(k.pid, 7);
    EXPECT_EQ(k.name, c.call);
    EXPECT_EQ(k.start, c.start);
    EXPECT_EQ(k.end, c.end);
    EXPECT_EQ(k.finished, c.finished);
    EXPECT_EQ(k.failed, c.failed);
    EXPECT_EQ(k.result, c.result);
    EXPECT_EQ(k.error, c.error);
    EXPECT_EQ(k.error_text, c.error_text);
    EXPECT_EQ(k.args, c.args);
    EXPECT_EQ(k.line, 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderLine,
    ::testing::Values(
        LineCase{"CompleteInNanoseconds",
                 "7     1798010964.610938070 mq_timedsend(3, \"Automobile 0\\0\\0\"..., 500, 0, NULL) = 0 "
                 "<0.000012345>\n",
                 "mq_timedsend", 1798010964610938070, 1798010964610950415, true, false, 0, "", "",
                 {"3", "\"Automobile 0\\0\\0\"...", "500", "0", "NULL"}},
        LineCase{"CompleteInMicroseconds",
                 "7 1798010958.397956 mq_timedreceive(3, \"Automobile 1\\0\"..., 510, NULL, NULL) = 500 "
                 "<0.000246>\n",
                 "mq_timedreceive", 1798010958397956000, 1798010958398202000, true, false, 500, "", "",
                 {"3", "\"Automobile 1\\0\"...", "510", "NULL", "NULL"}},
        LineCase{"InterruptedByAnotherProcess",
                 "7  1000.000001000 mq_timedreceive(3,  <unfinished ...>\n"
                 "8  1000.000002000 mq_timedsend(3, \"x\", 1, 0, NULL) = 0 <0.000000100>\n"
                 "7  1000.000005000 <... mq_timedreceive resumed>\"x\", 510, NULL, NULL) = 1 <0.000004000>\n",
                 "mq_timedreceive", 1000000001000, 1000000005000, true, false, 1, "", "",
                 {"3", "\"x\"", "510", "NULL", "NULL"}},
        LineCase{"FailedWithItsError",
                 "7 1000.5 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=10, "
                 "mq_msgsize=500, mq_curmsgs=0}) = -1 EEXIST (File exists) <0.000034>\n",
                 "mq_open", 1000500000000, 1000500034000, true, true, -1, "EEXIST", "File exists",
                 {"\"serveur\"", "O_RDWR|O_CREAT|O_EXCL", "0666",
                  "{mq_flags=0, mq_maxmsg=10, mq_msgsize=500, mq_curmsgs=0}"}},
        LineCase{"ResumedThenFailed",
                 "7 1000.000001 mq_timedsend(3, \"A\", 1, 0, NULL <unfinished ...>\n"
                 "7 1000.000009 <... mq_timedsend resumed>) = -1 EINTR (Interrupted system call) <0.000008>\n",
                 "mq_timedsend", 1000000001000, 1000000009000, true, true, -1, "EINTR",
                 "Interrupted system call", {"3", "\"A\"", "1", "0", "NULL"}},
        LineCase{"NeverReturned",
                 "7 1000.000001 mq_timedsend(3, \"A\", 1, 0, NULL <unfinished ...>\n"
                 "7 1000.000009 <... mq_timedsend resumed>) = ?\n",
                 "mq_timedsend", 1000000001000, 1000000001000, false, false, 0, "", "",
                 {"3", "\"A\"", "1", "0", "NULL"}},
        LineCase{"KilledInside",
                 "7 1000.000001 mq_timedsend(3, \"A\", 1, 0, NULL) = ?\n"
                 "7 1000.3 +++ killed by SIGKILL +++\n",
                 "mq_timedsend", 1000000001000, 1000000001000, false, false, 0, "", "",
                 {"3", "\"A\"", "1", "0", "NULL"}},
        LineCase{"StringsHoldingSyntax",
                 "7 1000.1 execve(\"/a dir/Tolvisse\", [\"Tolvisse\", \"a, b) = 3 \\\"q\\\"\"], 0x7ffe /* 44 vars "
                 "*/) = 0 <0.000373>\n",
                 "execve", 1000100000000, 1000100373000, true, false, 0, "", "",
                 {"\"/a dir/Tolvisse\"", "[\"Tolvisse\", \"a, b) = 3 \\\"q\\\"\"]", "0x7ffe /* 44 vars */"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the model reads of a call comes decoded out of strace's quoting: the
// record's text up to its NUL, the program an execve started, the capacity
// a creating open asked for.
TEST(Reader, HandsOnDecodedRecordsProgramsAndCapacities) {
    const Trace t = read_text(
        "7 1798010964.610000000 execve(\"/usr/bin/Fer\\x76ane\", [\"Fervane\"], 0x7ff /* 4 vars */) = 0 <0.000100000>\n"
        "7 1798010964.620000000 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=7, "
        "mq_msgsize=500, mq_curmsgs=0}) = 3 <0.000010000>\n"
        "7 1798010964.630000000 mq_open(\"serveur\", O_RDWR) = 3 <0.000010000>\n"
        "7 1798010964.640000000 mq_timedsend(3, \"A \\\"1\\\"\\0junk\"..., 500, 0, NULL) = 0 <0.000010000>\n"
        "7 1798010964.650000000 mq_timedreceive(3, 0x7ffd, 510, NULL, NULL) = -1 EBADF (Bad file descriptor) "
        "<0.000010000>\n");
    ASSERT_EQ(t.unread, std::vector<std::size_t>{});
    ASSERT_EQ(t.calls.size(), 5U);
    EXPECT_EQ(t.calls[0].program, "Fervane");
    EXPECT_TRUE(t.calls[1].creates);
    EXPECT_EQ(t.calls[1].capacity, 7);
    EXPECT_FALSE(t.calls[2].creates);
    EXPECT_EQ(t.calls[2].capacity, 0);
    EXPECT_TRUE(t.calls[3].has_record);
    EXPECT_EQ(t.calls[3].record, "A \"1\"");
    EXPECT_FALSE(t.calls[4].has_record);
    EXPECT_EQ(t.recorder, trace::RecordedBy::strace);
    EXPECT_TRUE(t.bytes_read);
}

TEST(Reader, ProcessEndsAndSignals) {
    const Trace t = read_text(
        "7 1000.1 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=8, si_status=0} ---\n"
        "7 1000.2 +++ exited with 3 +++\n"
        "8 1000.3 +++ killed by SIGSEGV (core dumped) +++\n");
    ASSERT_TRUE(t.unread.empty());
    ASSERT_EQ(t.exits.size(), 2U);
    EXPECT_EQ(t.exits[0].pid, 7);
    EXPECT_EQ(t.exits[0].at, 1000200000000);
    EXPECT_FALSE(t.exits[0].killed);
    EXPECT_EQ(t.exits[0].code, 3);
    EXPECT_EQ(t.exits[1].pid, 8);
    EXPECT_TRUE(t.exits[1].killed);
    EXPECT_EQ(t.exits[1].signal, "SIGSEGV");
}

TEST(Reader, CountsTheLinesItCannotRead) {
    const Trace t = read_text(
        "7 1000.1 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.000001>\n"
        "strace: Process 8 attached\n"
        "8 yesterday mq_open(\"x\") = 3\n"
        "9 1000.2 <... mq_timedreceive resumed>) = 1 <0.000001>\n"
        "7 1000.3 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.1\n"
        "\n");
    EXPECT_EQ(t.calls.size(), 2U);
    EXPECT_EQ(t.unread, (std::vector<std::size_t>{2, 3, 4, 5}));
    EXPECT_EQ(t.lines, 6U);
}

struct QuoteCase {
    const char* arg;
    bool ok;
    std::string bytes;
    bool truncated;
};

class Unquote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Unquote, GivesTheBytes) {
    const QuoteCase& c = GetParam();
    std::string bytes = "left over";
    bool cut = true;
    EXPECT_EQ(trace::unquote(c.arg, bytes, cut), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(cut, c.truncated);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, Unquote,
    ::testing::Values(QuoteCase{"\"Automobile 3\\0\\0\"...", true, std::string("Automobile 3\0\0", 14), true},
                      QuoteCase{"\"\\x41\\x75\\x74\\x6f\\x20\\x31\\x00\"", true, std::string("Auto 1\0", 7), false},
                      QuoteCase{"\"a\\\"b\\\\c\"", true, "a\"b\\c", false},
                      QuoteCase{"\"\\n\\t\\r\\v\\f\"", true, "\n\t\r\v\f", false},
                      QuoteCase{"\"\\303\\251\\0017\"", true, std::string("\303\251\0017", 4), false},
                      QuoteCase{"\"\\1a\"", true, std::string("\1a", 2), false},
                      QuoteCase{"\"\"", true, "", false},
                      QuoteCase{"0x7ffc1234", false, "", false},
                      QuoteCase{"\"open", false, "", false},
                      QuoteCase{"\"a\"b", false, "", false}));

TEST(Reader, RecordTextEndsAtTheFirstNul) {
    EXPECT_EQ(trace::text_of(std::string("Automobile 3\0junk", 17)), "Automobile 3");
    EXPECT_EQ(trace::text_of("no nul"), "no nul");
}

// ---------------------------------------------------------------- model

// A producer with a queue of capacity 2, its third send blocked until the
// first receive; the consumer's last receive waits on an empty queue until
// it is killed.
const char kSmallRun[] =
    "10 1000.000000000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1 /* 1 var */) = 0 <0.000100000>\n"
    "11 1000.000100000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1 /* 1 var */) = 0 <0.000100000>\n"
    "10 1000.001000000 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=2, "
    "mq_msgsize=500, mq_curmsgs=0}) = 3 <0.000010000>\n"
    "11 1000.001100000 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=2, "
    "mq_msgsize=500, mq_curmsgs=0}) = -1 EEXIST (File exists) <0.000010000>\n"
    "11 1000.001200000 mq_open(\"serveur\", O_RDWR|O_CREAT, 0666, {mq_flags=0, mq_maxmsg=2, "
    "mq_msgsize=500, mq_curmsgs=0}) = 3 <0.000010000>\n"
    "10 1000.002000000 mq_timedsend(3, \"A 0\\0\"..., 500, 0, NULL) = 0 <0.000010000>\n"
    "10 1000.003000000 mq_timedsend(3, \"A 1\\0\"..., 500, 0, NULL) = 0 <0.000010000>\n"
    "10 1000.004000000 mq_timedsend(3, \"A 2\\0\"..., 500, 0, NULL <unfinished ...>\n"
    "11 1000.006000000 mq_timedreceive(3, \"A 0\\0\"..., 510, NULL, NULL) = 500 <0.000010000>\n"
    "10 1000.006020000 <... mq_timedsend resumed>) = 0 <0.002020000>\n"
    "11 1000.007000000 mq_timedreceive(3, \"A 1\\0\"..., 510, NULL, NULL) = 500 <0.000010000>\n"
    "10 1000.007500000 mq_timedsend(3, 0x7ffd, 600, 0, NULL) = -1 EMSGSIZE (Message too long) <0.000005000>\n"
    "11 1000.008000000 mq_timedreceive(3, \"A 2\\0\"..., 510, NULL, NULL) = 500 <0.000010000>\n"
    "11 1000.009000000 mq_timedreceive(3,  <unfinished ...>\n"
    "10 1000.010000000 +++ exited with 0 +++\n"
    "11 1000.011000000 +++ killed by SIGKILL +++\n";

TEST(Model, DepthWaitsAndTimeInQueueOfASmallRun) {
    const Trace t = read_text(kSmallRun);
    ASSERT_TRUE(t.unread.empty());
    const Model m = trace::build(t);
    EXPECT_EQ(m.capacity, 2);
    EXPECT_EQ(m.origin, 1000000000000);
    EXPECT_EQ(ms(m, m.finish), 11.0);
    EXPECT_EQ(m.corrections, 0);
    EXPECT_EQ(m.unmatched, 0);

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
        in_queue.push_back(ms(m, r.received_at) - ms(m, r.sent_at));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"A 0", "A 1", "A 2"}));
    EXPECT_NEAR(in_queue[0], 4.0, 1e-9);
    EXPECT_NEAR(in_queue[1], 4.0, 1e-9);
    EXPECT_NEAR(in_queue[2], 1.99, 1e-9);

    std::vector<std::string> states;
    for (const trace::Interval& iv : m.intervals) {
        const char* what = iv.state == trace::State::pausing        ? "pause"
                           : iv.state == trace::State::blocked_send ? "send"
                                                                    : "receive";
        std::ostringstream s;
        s << iv.pid << " " << what << " " << ms(m, iv.from) << "-" << ms(m, iv.to);
        states.push_back(s.str());
    }
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"10 pause 2.01-3", "10 pause 3.01-4", "10 pause 6.02-7.5",
                                                "10 send 4-6.02", "11 pause 6.01-7", "11 pause 7.01-8",
                                                "11 pause 8.01-9", "11 receive 9-11"}));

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
    const char* name;
    std::vector<const char*> opens;  // "PID FLAGS MAXMSG RESULT", in order
    int capacity;                    // 0: not known
};

void PrintTo(const CreationCase& c, std::ostream* os) { *os << c.name; }

class ModelCapacity : public ::testing::TestWithParam<CreationCase> {};

TEST_P(ModelCapacity, IsTheCreatingOpens) {
    const CreationCase& c = GetParam();
    std::string text = kTwoStarts;
    int at = 1;
    for (const char* open : c.opens) {
        std::istringstream words(open);
        std::string pid;
        std::string flags;
        std::string maxmsg;
        std::string result;
        words >> pid >> flags >> maxmsg >> result;
        text.append(pid).append(" 1000.00").append(std::to_string(at++));
        text.append("000000 mq_open(\"serveur\", ").append(flags);
        text.append(", 0666, {mq_flags=0, mq_maxmsg=").append(maxmsg);
        text.append(", mq_msgsize=500, mq_curmsgs=0}) = ");
        text.append(result == "ok" ? std::string("3") : "-1 " + result + " (File exists)").append(" <0.000010000>\n");
    }
    const Trace t = read_text(text);
    ASSERT_TRUE(t.unread.empty());
    const Model m = trace::build(t);
    EXPECT_EQ(m.capacity, c.capacity);
    EXPECT_EQ(m.capacity_known, c.capacity > 0);
    EXPECT_EQ(m.message_size, c.capacity > 0 ? 500 : 0);
    const std::string summary = trace::summary(t, m, trace::About());
    EXPECT_NE(summary.find(c.capacity > 0 ? "\ndepth       largest 0 (capacity " + std::to_string(c.capacity) + ")\n"
                                          : std::string("\ndepth       largest 0 (capacity not known: no open in "
                                                        "the record created the\n            queue)\n")),
              std::string::npos)
        << summary;
}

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
    EXPECT_EQ(m.records[0].send, 4U);
    EXPECT_EQ(m.records[0].receive, 6U);
    EXPECT_EQ(m.failures, (std::vector<std::size_t>{3, 5}));
    for (const std::size_t i : m.failures) EXPECT_FALSE(m.blocked[i]) << i;
    for (const trace::Interval& iv : m.intervals) EXPECT_EQ(iv.state, trace::State::pausing) << iv.pid;
    EXPECT_EQ(trace::largest_depth(m).depth, 1);
}

// Where the processes' time stamps disagree with cause and effect, the
// model moves the later event, and counts it.
struct CorrectionCase {
    const char* name;
    const char* trace;
    int corrections;
    std::vector<std::pair<double, int>> depth;  // ms, depth
};

void PrintTo(const CorrectionCase& c, std::ostream* os) { *os << c.name; }

class ModelCorrection : public ::testing::TestWithParam<CorrectionCase> {};

TEST_P(ModelCorrection, CauseComesBeforeEffect) {
    const CorrectionCase& c = GetParam();
    const Trace t = read_text(std::string(
        "1 1000.000000000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1) = 0 <0.000000001>\n"
        "2 1000.000000000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.000000001>\n") + c.trace);
    ASSERT_TRUE(t.unread.empty());
    const Model m = trace::build(t);
    EXPECT_EQ(m.corrections, c.corrections);
    std::vector<std::pair<double, int>> depth;
    depth.reserve(m.depth.size());
    for (const trace::Step& s : m.depth) depth.emplace_back(ms(m, s.at), s.depth);
    EXPECT_EQ(depth, c.depth);
    for (const trace::Record& r : m.records) {
        if (r.received) {
            EXPECT_LE(r.sent_at, r.received_at) << r.text;
        }
    }
}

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
    const std::size_t b_send = m.records[1].send;
    EXPECT_EQ(ms(m, t.calls[b_send].end), 2.0);
    EXPECT_EQ(ms(m, m.ends[b_send]), 2.1);
    EXPECT_TRUE(m.blocked[b_send]);
    std::vector<std::string> producer;
    for (const trace::Interval& iv : m.intervals) {
        if (iv.pid != 1) continue;
        std::ostringstream s;
        s << (iv.state == trace::State::pausing ? "pause " : "send ") << ms(m, iv.from) << "-" << ms(m, iv.to);
        producer.push_back(s.str());
    }
    EXPECT_EQ(producer, (std::vector<std::string>{"pause 1.1-1.5", "send 1.5-2.1", "pause 2.1-3"}));
}

TEST(Model, AReceiveOfARecordNoTracedCallSentIsCountedApart) {
    const Trace t = read_text(
        "2 1000.0 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.0000001>\n"
        "2 1000.001 mq_timedreceive(3, \"left by an earlier run\", 510, NULL, NULL) = 22 <0.0001>\n");
    const Model m = trace::build(t);
    EXPECT_EQ(m.unmatched, 1);
    EXPECT_TRUE(m.records.empty());
    EXPECT_EQ(trace::largest_depth(m).depth, 0);
}

// ---------------------------------------------------------------- recorded runs

// A recorded trace's name as a test's: "strace-6.1-launcher.strace" gives
// strace_6_1_launcher.
std::string fixture_test_name(std::string file) {
    file.erase(std::min(file.size(), file.find(".strace")));
    for (char& ch : file) {
        if (ch == '-' || ch == '.') ch = '_';
    }
    return file;
}

struct Recorded {
    const char* file;
    int sent;
    int received;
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
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], "Automobile " + std::to_string(i));
    int low = 0;
    int high = 0;
    for (const trace::Step& s : m.depth) {
        low = std::min(low, s.depth);
        high = std::max(high, s.depth);
    }
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, c.largest);
    EXPECT_EQ(m.depth.back().depth, c.sent - c.received);
    bool ended = true;
    for (const trace::Process& p : m.processes) {
        if (p.role != trace::Role::other) ended = ended && p.ended && !p.exit.killed && p.exit.code == 0;
    }
    EXPECT_EQ(ended, c.ended);
    int waits = 0;
    for (const trace::Interval& iv : m.intervals) waits += iv.state == trace::State::blocked_send ? 1 : 0;
    EXPECT_GE(waits, c.producer_waits);
}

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
        ASSERT_GE(m.records.size(), 11U) << file;
        const trace::Record& first = m.records[0];
        const trace::Record& eleventh = m.records[10];
        ASSERT_TRUE(first.received) << file;
        EXPECT_EQ(eleventh.text, "Automobile 10");
        EXPECT_TRUE(m.blocked[eleventh.send]) << file;
        EXPECT_LT(t.calls[eleventh.send].start, first.received_at) << file;
        EXPECT_GE(eleventh.sent_at, first.received_at) << file;
        EXPECT_EQ(trace::largest_depth(m).depth, 10) << file;
    }
}

TEST(RecordedRun, FailedCallsAreFailuresNotRecords) {
    const Trace t = read_fixture("strace-6.1-no-queue.strace");
    const Model m = trace::build(t);
    std::map<std::string, int> labels;
    for (const std::size_t i : m.failures) ++labels[trace::label(t.calls[i])];
    EXPECT_EQ(labels, (std::map<std::string, int>{{"mq_open failed: EMFILE", 4},
                                                  {"mq_timedreceive failed: EBADF", 20},
                                                  {"mq_timedsend failed: EBADF", 20}}));
    EXPECT_TRUE(m.records.empty());
}

// ---------------------------------------------------------------- outputs

// What the Chrome trace file shows of a run: the depth counter as (ts, depth)
// pairs, and each record's flow: its two ends, each with its process and the
// queue call of that process whose slice holds it.
struct FlowEnd {
    int pid = 0;
    double ts = 0;
    std::string call;  // "" when no queue call holds it, "several" when more do
    bool operator==(const FlowEnd& o) const { return pid == o.pid && ts == o.ts && call == o.call; }
};

struct Flow {
    std::string name;
    FlowEnd from;
    FlowEnd to;
    bool operator==(const Flow& o) const { return name == o.name && from == o.from && to == o.to; }
    double entered = 0;  // the end of the slice its start binds to: when its record entered the queue
};

std::ostream& operator<<(std::ostream& os, const FlowEnd& e) {
    return os << "pid " << e.pid << " at " << e.ts << " in '" << e.call << "'";
}

std::ostream& operator<<(std::ostream& os, const Flow& f) {
    return os << f.name << ": " << f.from << " -> " << f.to;
}

struct Shown {
    std::vector<std::pair<double, int>> counter;
    std::map<int, Flow> flows;  // by id
};

Shown shown(const std::string& text) {
    Shown s;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        ADD_FAILURE() << "the trace file does not parse";
        return s;
    }
    const auto& events = doc.at("traceEvents");
    auto holder = [&events](int pid, double ts) {
        std::string call;
        for (const auto& e : events) {
            if (e.at("ph") != "X" || e.at("cat") != "queue call" || e.at("pid") != pid) continue;
            // The slice's end, as a sum of two rounded numbers, may miss the
            // microsecond's thousandth.
            const double from = e.at("ts");
            const double to = from + e.at("dur").get<double>();
            if (from - 1e-6 <= ts && ts <= to + 1e-6) call = call.empty() ? e.at("name").get<std::string>() : "several";
        }
        return call;
    };
    for (const auto& e : events) {
        const std::string ph = e.at("ph");
        if (ph == "C" && e.at("name") == "queue") {
            s.counter.emplace_back(e.at("ts").get<double>(), e.at("args").at("depth").get<int>());
        }
        if (ph != "s" && ph != "f") continue;
        Flow& f = s.flows[e.at("id")];
        f.name = e.at("name");
        FlowEnd& end = ph == "s" ? f.from : f.to;
        end.pid = e.at("pid");
        end.ts = e.at("ts");
        end.call = holder(end.pid, end.ts);
        if (ph == "s") {
            for (const auto& x : events) {
                if (x.at("ph") == "X" && x.at("pid") == end.pid && x.at("ts") == e.at("ts") && x.at("cat") == e.at("cat")) {
                    f.entered = x.at("ts").get<double>() + x.at("dur").get<double>();
                }
            }
        }
        if (ph == "f") {
            EXPECT_EQ(e.at("bp"), "e") << e.dump();
        }
    }
    return s;
}

trace::About small_about() {
    trace::About a;
    a.scenario = "launcher";
    a.how = "Quarel starts Fervane and Tolvisse";
    a.programs = "/usr/bin";
    a.version = "serveur 1.0.0";
    a.strace = "strace -- version 6.1";
    a.kernel = "Linux 6.1.0";
    return a;
}

TEST(Outputs, SummaryOfASmallRun) {
    const Trace t = read_text(kSmallRun);
    const Model m = trace::build(t);
    EXPECT_EQ(trace::summary(t, m, small_about()),
              "serveur-trace, launcher: Quarel starts Fervane and Tolvisse\n"
              "programs    /usr/bin (serveur 1.0.0)\n"
              "traced by   strace -- version 6.1, on Linux 6.1.0\n"
              "run         11.000 ms, first start to last end; every program ended by itself\n"
              "processes   Fervane pid 10 exited 0; Tolvisse pid 11 killed by SIGKILL\n"
              "records     3 sent, 3 received\n"
              "failed      1 queue call: Fervane's mq_timedsend EMSGSIZE (Message too long)\n"
              "expected    Tolvisse's exclusive mq_open EEXIST (File exists): the queue was\n"
              "            made first by the other program; the next open took it as it stands\n"
              "depth       largest 2 (capacity 2), first reached at 3.010 ms\n"
              "blocked     Fervane: 1 send waited on a full queue, 2.020 ms in all\n"
              "            Tolvisse: 1 receive waited on an empty queue, 2.000 ms in all\n"
              "pauses      Fervane: 3 pauses, 3.460 ms in all, 1153 us on average\n"
              "            Tolvisse: 3 pauses, 2.970 ms in all, 990 us on average\n"
              "longest     A 0 lay 4.000 ms in the queue (in at 2.010 ms, out at 6.010 ms)\n"
              "corrections 0 (times moved where strace's stamps put an effect before its cause:\n"
              "            a record out before it was in, or more than 2 in the queue)\n"
              "note        strace stops each program at every queue call, which slows it:\n"
              "            untraced runs fill the queue differently (serveur-trace --runs N)\n"
              "\n"
              "queue depth over time (a column is 0.149 ms; # = depth reached then)\n"
              " 2 |....................############################..........................\n"
              " 1 |             #########################################                    \n"
              "   +--------------------------------------------------------------------------\n"
              "   0                                                                    11.0 ms\n");
}

// Only the exclusive create that fails with EEXIST and is followed by the
// same process's open of the same name is expected: it said so in the
// summary, the picture and run.json; any other failure stays one.
struct SecondOpen {
    const char* name;
    const char* first;   // Tolvisse's first open: its flags and result
    const char* next;    // Tolvisse's next queue call, "" for none
    bool expected;
};

void PrintTo(const SecondOpen& c, std::ostream* os) { *os << c.name; }

class SecondOpenOf : public testing::TestWithParam<SecondOpen> {};

TEST_P(SecondOpenOf, IsExpectedOnlyWhereTheSameOpenFollows) {
    const SecondOpen& c = GetParam();
    std::string text =
        "10 1000.000000000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1) = 0 <0.000100000>\n"
        "11 1000.000100000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.000100000>\n"
        "10 1000.001000000 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=2, "
        "mq_msgsize=500, mq_curmsgs=0}) = 3 <0.000010000>\n";
    text += std::string("11 1000.002000000 mq_open(\"serveur\", ") + c.first + " <0.000010000>\n";
    text += "10 1000.002500000 mq_open(\"serveur\", O_RDWR) = 4 <0.000010000>\n";
    if (*c.next != '\0') text += std::string("11 1000.003000000 ") + c.next + " <0.000010000>\n";
    text += "10 1000.004000000 +++ exited with 0 +++\n11 1000.005000000 +++ exited with 0 +++\n";
    const Trace t = read_text(text);
    ASSERT_TRUE(t.unread.empty());
    const Model m = trace::build(t);
    ASSERT_EQ(m.failures.size(), 1U);
    const std::size_t open = m.failures[0];
    EXPECT_EQ(t.calls[open].line, 4U);
    EXPECT_EQ(trace::expected_failure(m, open), c.expected);
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        if (i != open) {
            EXPECT_FALSE(trace::expected_failure(m, i)) << i;
        }
    }

    const std::string s = trace::summary(t, m, small_about());
    const std::string error = t.calls[open].error + " (" + t.calls[open].error_text + ")";
    if (c.expected) {
        EXPECT_NE(s.find("\nfailed      0 queue calls\n"
                         "expected    Tolvisse's exclusive mq_open EEXIST (File exists): the queue was\n"
                         "            made first by the other program; the next open took it as it stands\n"),
                  std::string::npos)
            << s;
    } else {
        EXPECT_NE(s.find("\nfailed      1 queue call: Tolvisse's mq_open " + error + "\ndepth"), std::string::npos) << s;
    }
    EXPECT_EQ(s.find("expected"), c.expected ? s.find("\nexpected    ") + 1 : std::string::npos) << s;

    const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files[c.expected ? "expected.dat" : "failed.dat"], "2.000000 1\n");
    EXPECT_EQ(files.count(c.expected ? "failed.dat" : "expected.dat"), 0U);

    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(t, m, small_about()));
    std::size_t opens = 0;
    for (const auto& e : doc.at("traceEvents")) {
        if (e.at("ph") != "X" || e.value("cat", "") != "queue call" || e.at("args").at("line") != 4) continue;
        ++opens;
        EXPECT_EQ(e.at("name"), "mq_open failed: " + t.calls[open].error);
        EXPECT_EQ(e.at("args").contains("expected"), c.expected) << e.dump();
        if (c.expected) {
            EXPECT_EQ(e.at("args").at("expected"),
                      "the queue was made first by the other program; the next open took it as it stands");
        }
    }
    EXPECT_EQ(opens, 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondOpenOf,
    testing::Values(
        SecondOpen{"ThenOpensItAsItStands", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EEXIST (File exists)",
                   "mq_open(\"serveur\", O_RDWR|O_CREAT, 0666, NULL) = 3", true},
        SecondOpen{"ThenOpensAnotherName", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EEXIST (File exists)",
                   "mq_open(\"autre\", O_RDWR|O_CREAT, 0666, NULL) = 3", false},
        SecondOpen{"ThenSendsWithoutAnOpen", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EEXIST (File exists)",
                   "mq_timedsend(3, \"A 0\\0\"..., 500, 0, NULL) = 0", false},
        SecondOpen{"AsItsLastCall", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EEXIST (File exists)", "", false},
        SecondOpen{"NotExclusive", "O_RDWR|O_CREAT, 0666, NULL) = -1 EEXIST (File exists)",
                   "mq_open(\"serveur\", O_RDWR|O_CREAT, 0666, NULL) = 3", false},
        SecondOpen{"RefusedNotMade", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EACCES (Permission denied)",
                   "mq_open(\"serveur\", O_RDWR|O_CREAT, 0666, NULL) = 3", false}),
    [](const testing::TestParamInfo<SecondOpen>& i) { return std::string(i.param.name); });

TEST(Outputs, SummaryLinesFitEightyColumns) {
    for (const char* file : {"strace-6.1-producer-first.strace", "strace-6.1-launcher.strace",
                             "strace-6.1-no-queue.strace", "strace-6.1-cut-short.strace"}) {
        const Trace t = read_fixture(file);
        const Model m = trace::build(t);
        // All but the heading and the paths, which stay whole.
        const std::string s = trace::summary(t, m, small_about());
        std::istringstream lines(s.substr(s.find("\nrun ") + 1));
        std::string line;
        while (std::getline(lines, line)) EXPECT_LE(line.size(), 80U) << file << ": " << line;
    }
}

// What a viewer reads of a Chrome trace event file, in double precision as
// JavaScript does: the slices of each track, the flows, the counters.
struct Viewed {
    struct Slice {
        std::string name;
        std::string cat;
        int pid = 0;
        int tid = 0;
        double ts = 0;
        double end = 0;
    };
    std::vector<Slice> slices;                               // in the file's order
    std::map<int, std::vector<nlohmann::json>> flows;        // id: its s and f events
    std::vector<int> depth;                                  // the counter's values
    std::map<std::pair<int, int>, std::string> threads;      // named threads
    std::map<int, std::string> processes;                    // named processes
    std::string faults;                                      // what a viewer would misread, one a line
};

Viewed view(const std::string& text) {
    Viewed v;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        v.faults = "does not parse\n";
        return v;
    }
    std::set<std::pair<int, int>> busy;
    for (const auto& e : doc.at("traceEvents")) {
        const std::string ph = e.at("ph");
        if (!e.contains("cat")) v.faults += "no cat: " + e.dump() + "\n";
        const int pid = e.at("pid");
        const int tid = e.value("tid", pid);
        if (ph == "M") {
            if (e.at("name") == "process_name") v.processes[pid] = e.at("args").at("name");
            if (e.at("name") == "thread_name") v.threads[{pid, tid}] = e.at("args").at("name");
            continue;
        }
        busy.insert({pid, tid});
        const double ts = e.at("ts");
        if (ts <= 0) v.faults += "at or before 0: " + e.dump() + "\n";
        if (ph == "X") {
            // speedscope loses its way at a slice of no length, and DevTools
            // draws it a microsecond long.
            if (e.at("dur").get<double>() <= 0) v.faults += "of no length: " + e.dump() + "\n";
            v.slices.push_back({e.at("name"), e.at("cat"), pid, tid, ts, ts + e.at("dur").get<double>()});
        }
        if (ph == "s" || ph == "f") v.flows[e.at("id")].push_back(e);
        if (ph == "C" && e.at("name") == "queue") v.depth.push_back(e.at("args").at("depth"));
    }
    for (const auto& [track, name] : v.threads) {
        if (busy.count(track) == 0) v.faults += "thread without events: " + name + "\n";
    }
    for (const auto& [pid, name] : v.processes) {
        bool any = false;
        for (const auto& track : busy) any = any || track.first == pid;
        if (!any) v.faults += "process without events: " + name + "\n";
    }
    // On each track, a slice that starts inside another ends before it
    // does, and a slice ends before the next one starts: where two times
    // meet, a viewer may take the start first.
    std::map<std::pair<int, int>, std::vector<const Viewed::Slice*>> tracks;
    for (const auto& s : v.slices) tracks[{s.pid, s.tid}].push_back(&s);
    for (auto& [track, list] : tracks) {
        std::stable_sort(list.begin(), list.end(), [](const auto* a, const auto* b) {
            return a->ts != b->ts ? a->ts < b->ts : a->end > b->end;
        });
        std::vector<const Viewed::Slice*> open;
        for (const auto* s : list) {
            while (!open.empty() && open.back()->end < s->ts) open.pop_back();
            if (!open.empty() && s->end > s->ts && s->end >= open.back()->end) {
                v.faults += "crosses: " + s->name + " and " + open.back()->name + "\n";
            }
            if (s->end > s->ts) open.push_back(s);
        }
    }
    // A flow's ends lie each on the start of a slice of its track and its
    // category (where DevTools binds them), the second no earlier than the
    // first slice's end.
    for (const auto& [id, ends] : v.flows) {
        if (ends.size() != 2 || ends[0].at("ph") != "s" || ends[1].at("ph") != "f") {
            v.faults += "flow " + std::to_string(id) + " is not an s then an f\n";
            continue;
        }
        for (const auto& e : ends) {
            bool bound = false;
            for (const auto& s : v.slices) {
                bound = bound || (s.pid == e.at("pid") && s.tid == e.at("tid") && s.ts == e.at("ts").get<double>() &&
                                  s.cat == e.at("cat"));
            }
            if (!bound) v.faults += "flow end bound to no slice: " + e.dump() + "\n";
        }
        // DevTools draws the arrow from the end of the first slice.
        const Viewed::Slice* from = nullptr;
        for (const auto& s : v.slices) {
            if (s.pid == ends[0].at("pid") && s.ts == ends[0].at("ts").get<double>() && s.cat == ends[0].at("cat")) {
                from = &s;
            }
        }
        if (from != nullptr && ends[1].at("ts").get<double>() < from->end) {
            v.faults += "flow " + std::to_string(id) + " runs back in time\n";
        }
    }
    const auto& origin = doc.at("otherData").at("origin_ns");
    if (!origin.is_string()) v.faults += "origin_ns is not a string\n";
    return v;
}

// The Chrome trace event file: a slice per queue call on its process's
// track, the depth as a counter and as a track of slices, a flow per record
// from its send to its receive, and the processes' names.
TEST(Outputs, ChromeTraceOfASmallRun) {
    const Trace t = read_text(kSmallRun);
    const Model m = trace::build(t);
    const std::string text = trace::chrome_json(t, m, small_about());
    const Viewed v = view(text);
    EXPECT_EQ(v.faults, "");
    EXPECT_EQ(v.processes, (std::map<int, std::string>{
                               {1, "queue /serveur (kernel)"}, {10, "Fervane (producer)"}, {11, "Tolvisse (consumer)"}}));
    EXPECT_EQ(v.threads, (std::map<std::pair<int, int>, std::string>{
                             {{1, 1}, "queue depth"}, {{10, 10}, "Fervane"}, {{11, 11}, "Tolvisse"}}));
    std::vector<std::string> calls;
    std::vector<std::string> depth;
    std::vector<std::string> records;
    for (const auto& s : v.slices) {
        if (s.cat == "queue call") calls.push_back(s.name);
        if (s.cat == "record") records.push_back(s.name);
        if (s.cat == "queue") depth.push_back(s.name);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"mq_open", "mq_open failed: EEXIST", "mq_open",
                                               "mq_timedsend A 0", "mq_timedsend A 1", "mq_timedsend A 2",
                                               "mq_timedreceive A 0", "mq_timedreceive A 1",
                                               "mq_timedsend failed: EMSGSIZE", "mq_timedreceive A 2",
                                               "mq_timedreceive (did not return)"}));
    EXPECT_EQ(records, (std::vector<std::string>{"A 0 enters", "A 1 enters", "A 2 enters", "A 0 arrives",
                                                 "A 1 arrives", "A 2 arrives"}));
    EXPECT_EQ(depth, (std::vector<std::string>{"depth 0", "depth 1", "depth 2", "depth 1", "depth 2", "depth 1",
                                               "depth 0"}));
    EXPECT_EQ(v.depth, (std::vector<int>{0, 1, 2, 1, 2, 1, 0}));
    // Each record's flow: from the part of its send until it entered the
    // queue, to the part of its receive from then on; each part inside its
    // call.
    std::vector<std::string> flows;
    for (const auto& [id, ends] : v.flows) {
        std::string f = ends.at(0).at("name").get<std::string>();
        for (const auto& e : ends) {
            for (const auto& s : v.slices) {
                if (s.pid != e.at("pid") || s.ts != e.at("ts").get<double>() || s.cat != e.at("cat")) continue;
                f += " | " + s.name;
                for (const auto& call : v.slices) {
                    if (call.pid == s.pid && call.cat == "queue call" && call.ts <= s.ts && s.end <= call.end) {
                        f += " in " + call.name;
                    }
                }
                break;
            }
        }
        flows.push_back(f);
    }
    EXPECT_EQ(flows, (std::vector<std::string>{
                         "A 0 | A 0 enters in mq_timedsend A 0 | A 0 arrives in mq_timedreceive A 0",
                         "A 1 | A 1 enters in mq_timedsend A 1 | A 1 arrives in mq_timedreceive A 1",
                         "A 2 | A 2 enters in mq_timedsend A 2 | A 2 arrives in mq_timedreceive A 2"}));
    // Times in microseconds from the first program's start (plus 1 ns: no
    // event at 0); the run as long as the summary says.
    ASSERT_FALSE(v.slices.empty());
    EXPECT_EQ(v.slices.front().name, "Fervane");
    EXPECT_EQ(v.slices.front().ts, 0.001);
    double last = 0;
    for (const auto& s : v.slices) last = std::max(last, s.end);
    EXPECT_NEAR(last, 11000.001, 0.0015);
    const nlohmann::json doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc.at("otherData").at("origin_ns"), "1000000000000");
    // The depth counter and the flows, in microseconds from the first
    // program's start (plus 1 ns); each flow's ends inside the calls of its
    // record, the second where the record entered the queue or later.
    const Shown shown_ = shown(text);
    EXPECT_EQ(shown_.counter, (std::vector<std::pair<double, int>>{{0.001, 0},
                                                                   {2010.001, 1},
                                                                   {3010.001, 2},
                                                                   {6010.001, 1},
                                                                   {6020.001, 2},
                                                                   {7010.001, 1},
                                                                   {8010.001, 0}}));
    EXPECT_EQ(shown_.flows, (std::map<int, Flow>{
                                {1, {"A 0", {10, 2000.001, "mq_timedsend A 0"}, {11, 6000.001, "mq_timedreceive A 0"}}},
                                {2, {"A 1", {10, 3000.001, "mq_timedsend A 1"}, {11, 7000.001, "mq_timedreceive A 1"}}},
                                {3, {"A 2", {10, 4000.001, "mq_timedsend A 2"}, {11, 8000.001, "mq_timedreceive A 2"}}}}));
    EXPECT_EQ(doc.at("otherData").at("scenario"), "launcher");
}

// Two records of one text: the first sent is the first received, and each
// receive's flow starts at its own send. The second receive comes long
// after the first, so that each record's time in the queue tells them
// apart.
TEST(Outputs, RecordsOfOneTextLeaveInTheOrderTheyCame) {
    const Trace t = read_text(
        "1 1000.000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1) = 0 <0.0001>\n"
        "2 1000.000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.0001>\n"
        "1 1000.001 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.0001>\n"
        "1 1000.002 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.0002>\n"
        "2 1000.003 mq_timedreceive(3, \"A\", 1, NULL, NULL) = 1 <0.0001>\n"
        "2 1000.007 mq_timedreceive(3, \"A\", 1, NULL, NULL) = 1 <0.0001>\n");
    const Model m = trace::build(t);
    ASSERT_EQ(m.records.size(), 2U);
    // Calls 2 and 3 are the sends, 4 and 5 the receives.
    std::vector<std::tuple<std::size_t, std::size_t, double, double>> roads;
    for (const trace::Record& r : m.records) {
        EXPECT_TRUE(r.received);
        roads.emplace_back(r.send, r.receive, ms(m, r.sent_at), ms(m, r.received_at));
    }
    EXPECT_EQ(roads, (std::vector<std::tuple<std::size_t, std::size_t, double, double>>{
                         {2, 4, 1.1, 3.1}, {3, 5, 2.2, 7.1}}));
    const Shown s = shown(trace::chrome_json(t, m, small_about()));
    // (Each flow from its send's start, 1 ns after time 0's, to where its
    // receive began, after the record entered.)
    EXPECT_EQ(s.flows,
              (std::map<int, Flow>{{1, {"A", {1, 1000.001, "mq_timedsend A"}, {2, 3000.001, "mq_timedreceive A"}}},
                                   {2, {"A", {1, 2000.001, "mq_timedsend A"}, {2, 7000.001, "mq_timedreceive A"}}}}));
    const std::string summary = trace::summary(t, m, small_about());
    EXPECT_NE(summary.find("\nlongest     A lay 4.900 ms in the queue (in at 2.200 ms, out at 7.100 ms)\n"),
              std::string::npos)
        << summary;
    const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files["records.dat"], "1.100000 1.700000\n3.100000 1.300000\n\n2.200000 1.700000\n7.100000 1.300000\n\n");
}

// One recorded run of each strace version, in absolute terms: time 0 is the
// first program's start (not the tool's driver or the shell that came
// before it), the depth counter and the flows are in microseconds from it
// (plus 1 ns), and each flow runs from the producer's send of its record to
// the consumer's receive of it. The eleventh send waited on a full queue: its
// record entered as that send returned, after the first receive.
struct RecordedTimes {
    const char* file;
    std::int64_t origin;                // the first program's execve
    std::vector<std::string> summary;   // lines of it
    std::vector<std::pair<double, int>> counter;  // the 1st, 11th, 12th, 13th and last
    Flow first;
    Flow eleventh;
    double first_entered;     // when their records entered the queue
    double eleventh_entered;
};

void PrintTo(const RecordedTimes& c, std::ostream* os) { *os << c.file; }

class RecordedTimesOf : public ::testing::TestWithParam<RecordedTimes> {};

TEST_P(RecordedTimesOf, AreCountedFromTheFirstProgramsStart) {
    const RecordedTimes& c = GetParam();
    const Trace t = read_fixture(c.file);
    const Model m = trace::build(t);
    EXPECT_EQ(m.origin, c.origin);
    const std::string summary = trace::summary(t, m, small_about());
    for (const std::string& line : c.summary) EXPECT_NE(summary.find("\n" + line + "\n"), std::string::npos) << line;
    const Shown s = shown(trace::chrome_json(t, m, small_about()));
    ASSERT_EQ(s.counter.size(), 41U);
    EXPECT_EQ((std::vector<std::pair<double, int>>{s.counter[0], s.counter[10], s.counter[11], s.counter[12],
                                                   s.counter.back()}),
              c.counter);
    ASSERT_EQ(s.flows.size(), 20U);
    EXPECT_EQ(s.flows.at(1), c.first);
    EXPECT_EQ(s.flows.at(11), c.eleventh);
    // (The slices in the send end a nanosecond or two before it.)
    EXPECT_NEAR(s.flows.at(1).entered, c.first_entered, 0.0025);
    EXPECT_NEAR(s.flows.at(11).entered, c.eleventh_entered, 0.0025);
}

INSTANTIATE_TEST_SUITE_P(
    Traces, RecordedTimesOf,
    ::testing::Values(
        RecordedTimes{"strace-6.1-producer-first.strace",
                      1798011934482746527,
                      {"run         10.670 ms, first start to last end; every program ended by itself",
                       "depth       largest 10 (capacity 10), first reached at 2.260 ms",
                       "longest     Automobile 9 lay 6.330 ms in the queue (in at 2.260 ms, out at 8.590\n"
                       "            ms)"},
                      {{0.001, 0}, {2259.728, 10}, {6801.685, 9}, {6816.432, 10}, {10349.338, 0}},
                      {"Automobile 0", {7, 960.552, "mq_timedsend Automobile 0"},
                       {8, 6754.687, "mq_timedreceive Automobile 0"}},
                      {"Automobile 10", {7, 2423.866, "mq_timedsend Automobile 10"},
                       {8, 8837.292, "mq_timedreceive Automobile 10"}},
                      979.497,
                      6816.432},
        RecordedTimes{"strace-6.13-producer-first.strace",
                      1798011983899983251,
                      {"run         11.576 ms, first start to last end; every program ended by itself",
                       "depth       largest 10 (capacity 10), first reached at 2.984 ms",
                       "longest     Automobile 9 lay 5.994 ms in the queue (in at 2.984 ms, out at 8.978\n"
                       "            ms)"},
                      {{0.001, 0}, {2984.176, 10}, {6984.928, 9}, {7021.546, 10}, {11085.918, 0}},
                      {"Automobile 0", {16, 1346.014, "mq_timedsend Automobile 0"},
                       {18, 6949.271, "mq_timedreceive Automobile 0"}},
                      {"Automobile 10", {16, 3143.134, "mq_timedsend Automobile 10"},
                       {18, 9156.68, "mq_timedreceive Automobile 10"}},
                      1383.424,
                      7021.546}),
    [](const auto& info) { return fixture_test_name(info.param.file); });

// A run that stays below the queue's capacity: the depth axis still reaches
// past the capacity, and its line is drawn; its depth changes, two at a
// time, make no busy window to draw again. The whole script, byte for byte.
TEST(Outputs, PlotScriptOfARunBelowCapacity) {
    const Trace t = read_text(
        "1 1000.000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1) = 0 <0.0001>\n"
        "2 1000.000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.0001>\n"
        "1 1000.0005 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=4, mq_msgsize=500, "
        "mq_curmsgs=0}) = 3 <0.0001>\n"
        "2 1000.001 mq_timedreceive(3, \"A 0\", 510, NULL, NULL) = 500 <0.0011>\n"
        "1 1000.002 mq_timedsend(3, \"A 0\", 500, 0, NULL) = 0 <0.0001>\n"
        "2 1000.003 mq_timedreceive(3, \"A 1\", 510, NULL, NULL) = 500 <0.0011>\n"
        "1 1000.004 mq_timedsend(3, \"A 1\", 500, 0, NULL) = 0 <0.0001>\n"
        "1 1000.005 +++ exited with 0 +++\n"
        "2 1000.006 +++ exited with 0 +++\n");
    const Model m = trace::build(t);
    ASSERT_EQ(m.capacity, 4);
    ASSERT_EQ(trace::largest_depth(m).depth, 1);
    const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
    EXPECT_EQ(p.script,
              "set terminal svg size 1000,600 dynamic font 'sans,12' background rgb 'white' noenhanced\n"
              "set output 'run.svg'\n"
              "set multiplot title 'serveur-trace, scenario launcher: Quarel starts Fervane and Tolvisse'\n"
              "set lmargin at screen 0.10\n"
              "set rmargin at screen 0.70\n"
              "set grid xtics lc rgb '#e0e0e0'\n"
              "set style fill solid 1.0 noborder\n"
              "set xrange [0.000000:6.000000]\n"
              "set tmargin at screen 0.916667\n"
              "set bmargin at screen 0.516667\n"
              "set yrange [0.4:2.6]\n"
              "set ytics ('Fervane' 2, 'Tolvisse' 1)\n"
              "set format x ''\n"
              "unset xlabel\n"
              "unset ylabel\n"
              "set key at screen 0.72,0.916667 left top Left reverse samplen 2 spacing 1.2\n"
              "plot keyentry with boxes fc rgb '#c8c8c8' title 'running', \\\n"
              "     keyentry with boxes fc rgb '#7a5195' title 'in a queue call', \\\n"
              "     keyentry with boxes fc rgb '#d62728' title 'blocked in send (queue full)', \\\n"
              "     keyentry with boxes fc rgb '#1f77b4' title 'blocked in receive (queue empty)', \\\n"
              "     keyentry with points pt 9 ps 0.7 lc rgb '#d62728' title 'a call began to wait (blue: a receive)', \\\n"
              "     keyentry with boxes fc rgb '#f2b134' title 'pausing between queue calls', \\\n"
              "     'running.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#c8c8c8' notitle, \\\n"
              "     'calls.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#7a5195' notitle, \\\n"
              "     'receive.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#1f77b4' notitle, \\\n"
              "     'pause.dat' using 1:2:3:4:5:6 with boxxyerror fc rgb '#f2b134' notitle, \\\n"
              "     'records.dat' using 1:2 with linespoints pt 7 ps 0.3 lw 0.8 lc rgb '#606060' notitle, \\\n"
              "     'receive-marks.dat' using 1:2 with points pt 9 ps 0.7 lc rgb '#1f77b4' notitle, \\\n"
              "     1/0 notitle\n"
              "set tmargin at screen 0.450000\n"
              "set bmargin at screen 0.100000\n"
              "set yrange [-0.6:5]\n"
              "set ytics 0,2,4\n"
              "set format x '%g'\n"
              "set xlabel 'time since the first program started (ms)'\n"
              "set ylabel 'records in the queue'\n"
              "set key at screen 0.72,0.450000 left top Left reverse samplen 2 spacing 1.2\n"
              "plot keyentry with linespoints pt 7 ps 0.3 lw 0.8 lc rgb '#606060' title 'a record, from its send to its receive', \\\n"
              "     keyentry with points pt 2 ps 1.2 lw 2 lc rgb '#000000' title 'failed queue call', \\\n"
              "     keyentry with points pt 6 ps 1.2 lw 2 lc rgb '#2a9d3f' title 'open of a queue made (expected)', \\\n"
              "     'depth.dat' using 1:2 with steps lw 2 lc rgb '#2a9d3f' title 'queue depth', \\\n"
              "     4 with lines dt 2 lw 1.5 lc rgb '#d62728' title 'capacity 4'\n"
              "unset multiplot\n");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files["depth.dat"], "0.000000 0\n2.100000 1\n2.100000 0\n4.100000 1\n4.100000 0\n6.000000 0\n");
}

// Read in double precision, recorded runs draw without a slice crossing
// another: in these, ts + dur of a slice read as doubles would pass the next
// slice's ts were the lengths written as they are.
TEST(Outputs, ChromeTraceOfRecordedRunsReadsRightInDoubles) {
    for (const char* file : {"strace-6.1-producer-first.strace", "strace-6.1-launcher.strace",
                             "strace-6.1-consumer-first.strace", "strace-6.1-cut-short.strace",
                             "strace-6.13-launcher.strace", "strace-6.13-producer-first.strace",
                             "strace-6.13-producer-killed.strace", "strace-6.1-no-queue.strace"}) {
        const Trace t = read_fixture(file);
        const Model m = trace::build(t);
        const Viewed v = view(trace::chrome_json(t, m, small_about()));
        EXPECT_EQ(v.faults, "") << file;
        std::size_t received = 0;
        for (const trace::Record& r : m.records) received += r.received ? 1 : 0;
        EXPECT_EQ(v.flows.size(), received) << file;
    }
}

// The kernel's records too: no slice of no length (nor one crossing
// another) on any track, the CPU states' and the wake-ups' among them.
TEST(Outputs, ChromeTraceOfKernelRecordsReadsRightInDoubles) {
    for (const char* dir : {"kernel-6.18-launcher", "kernel-6.18-producer-first", "kernel-6.18-consumer-first"}) {
        const std::string path = std::string(SERVEUR_TRACES) + "/" + dir;
        const std::ifstream out(path + "/run.out");
        std::stringstream narration;
        narration << out.rdbuf();
        Trace t;
        std::string text;
        const std::string why = trace::kernel::read(path, narration.str(), t, text);
        if (!trace::kernel::built()) GTEST_SKIP() << why;
        ASSERT_EQ(why, "") << dir;
        const Model m = trace::build(t);
        const Viewed v = view(trace::chrome_json(t, m, small_about()));
        EXPECT_EQ(v.faults, "") << dir;
        std::size_t states = 0;
        for (const auto& sl : v.slices) states += sl.cat == "cpu state" ? 1 : 0;
        EXPECT_GT(states, 0U) << dir;
    }
}

// The picture's data: one lane per program, its waits and pauses as bars,
// each record a line between the lanes, the depth as steps.
TEST(Outputs, PlotDataOfASmallRun) {
    const Trace t = read_text(kSmallRun);
    const Model m = trace::build(t);
    const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files["send.dat"], "5.010000 2 4.000000 6.020000 1.700000 2.300000\n");
    EXPECT_EQ(files["receive.dat"], "10.000000 1 9.000000 11.000000 0.700000 1.300000\n");
    EXPECT_EQ(files["depth.dat"],
              "0.000000 0\n2.010000 1\n3.010000 2\n6.010000 1\n6.020000 2\n7.010000 1\n8.010000 0\n"
              "11.000000 0\n");
    EXPECT_EQ(files["records.dat"],
              "2.010000 1.700000\n6.010000 1.300000\n\n3.010000 1.700000\n7.010000 1.300000\n\n"
              "6.020000 1.700000\n8.010000 1.300000\n\n");
    EXPECT_EQ(files["calls.dat"],
              "1.005000 2 1.000000 1.010000 1.700000 2.300000\n1.105000 1 1.100000 1.110000 0.700000 1.300000\n"
              "1.205000 1 1.200000 1.210000 0.700000 1.300000\n2.005000 2 2.000000 2.010000 1.700000 2.300000\n"
              "3.005000 2 3.000000 3.010000 1.700000 2.300000\n6.005000 1 6.000000 6.010000 0.700000 1.300000\n"
              "7.005000 1 7.000000 7.010000 0.700000 1.300000\n7.502500 2 7.500000 7.505000 1.700000 2.300000\n"
              "8.005000 1 8.000000 8.010000 0.700000 1.300000\n");
    // Tolvisse's exclusive open finds the queue Fervane made: expected, not
    // failed; a wait is marked under its lane where it began.
    EXPECT_EQ(files["failed.dat"], "7.500000 2\n");
    EXPECT_EQ(files["expected.dat"], "1.100000 1\n");
    EXPECT_EQ(files["send-marks.dat"], "4.000000 1.620000\n");
    EXPECT_EQ(files["receive-marks.dat"], "9.000000 0.620000\n");
    EXPECT_NE(p.script.find("set output 'run.svg'"), std::string::npos);
    EXPECT_NE(p.script.find("set ytics ('Fervane' 2, 'Tolvisse' 1)"), std::string::npos);
    EXPECT_NE(p.script.find("2 with lines dt 2 lw 1.5 lc rgb '#d62728' title 'capacity 2'"), std::string::npos);
}

// Beside the whole run, the picture draws each window where the queue
// changes quickly at a scale where every queue call shows apart from the
// next: in a producer-first run the queue's filling (the first ten sends)
// and its draining (every receive); in a launcher run the exchange.
TEST(Outputs, PictureDrawsTheBusyWindowsWhereEveryCallShows) {
    struct Case {
        const char* file;
        std::size_t windows;
    };
    for (const Case& c : {Case{"strace-6.1-producer-first.strace", 2}, Case{"strace-6.13-producer-first.strace", 2},
                          Case{"strace-6.1-launcher.strace", 1}, Case{"strace-6.13-launcher.strace", 1}}) {
        const Trace t = read_fixture(c.file);
        const Model m = trace::build(t);
        const std::vector<trace::Window> w = trace::busy_windows(m);
        ASSERT_EQ(w.size(), c.windows) << c.file;
        const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
        const auto at = [&m](std::int64_t ns) { return static_cast<double>(ns - m.origin) / 1e6; };
        const auto inside = [&](const trace::Window& x, std::size_t call) {
            return at(t.calls[call].start) >= x.from && at(m.ends[call]) <= x.to;
        };
        if (c.windows == 2) {
            for (std::size_t k = 0; k < 10; ++k) EXPECT_TRUE(inside(w[0], m.records[k].send)) << c.file << " " << k;
            for (const trace::Record& r : m.records) EXPECT_TRUE(inside(w[1], r.receive)) << c.file << " " << r.text;
            EXPECT_EQ(w[0].low, 0);
            EXPECT_EQ(w[0].high, 10);
        } else {
            // (The first receive may wait long before, on the empty queue.)
            for (const trace::Record& r : m.records) {
                EXPECT_TRUE(inside(w[0], r.send) && at(m.ends[r.receive]) <= w[0].to) << c.file << " " << r.text;
                if (&r != &m.records.front()) {
                    EXPECT_TRUE(inside(w[0], r.receive)) << c.file << " " << r.text;
                }
            }
        }
        for (std::size_t k = 0; k < w.size(); ++k) {
            // Marked on the whole run, then drawn over its own range, 870
            // pixels wide (from 10 % to 97 % of the 1000 of the picture).
            EXPECT_NE(p.script.find("set object " + std::to_string(k + 1) + " rect from "), std::string::npos);
            char range[64];
            (void)std::snprintf(range, sizeof range, "set xrange [%.6f:%.6f]", w[k].from, w[k].to);
            EXPECT_NE(p.script.find(range), std::string::npos) << range;
            const double px = 870 / (w[k].to - w[k].from);
            std::map<int, std::vector<std::size_t>> by_process;
            for (const std::size_t i : m.queue_calls) {
                if (inside(w[k], i)) by_process[t.calls[i].pid].push_back(i);
            }
            for (const auto& [pid, calls] : by_process) {
                for (std::size_t j = 0; j < calls.size(); ++j) {
                    const double from = at(t.calls[calls[j]].start);
                    const double to = at(m.ends[calls[j]]);
                    EXPECT_GE((to - from) * px, 1.0) << c.file << " " << trace::label(t.calls[calls[j]]);
                    if (j + 1 < calls.size()) {
                        EXPECT_GE((at(t.calls[calls[j + 1]].start) - to) * px, 1.0)
                            << c.file << " " << trace::label(t.calls[calls[j]]);
                    }
                }
            }
        }
    }
}

// In a launcher run Quarel has a lane: its waits for each child, and an
// arrow to each program it started, at the child's exec (strace traces no
// fork); run.json has them on Quarel's track.
TEST(Outputs, TheLauncherStartsAndWaitsForItsPrograms) {
    const Trace t = read_fixture("strace-6.1-launcher.strace");
    const Model m = trace::build(t);
    // Quarel is 6, Fervane 7, Tolvisse 8; times in ns from Quarel's exec.
    ASSERT_EQ(m.starts.size(), 2U);
    const std::vector<std::tuple<int, int, std::int64_t, bool>> starts = {
        {m.starts[0].parent, m.starts[0].child, m.starts[0].at - m.origin, m.starts[0].forked},
        {m.starts[1].parent, m.starts[1].child, m.starts[1].at - m.origin, m.starts[1].forked}};
    EXPECT_EQ(starts, (std::vector<std::tuple<int, int, std::int64_t, bool>>{{6, 7, 1403542, false},
                                                                             {6, 8, 1694638, false}}));
    ASSERT_EQ(m.child_waits.size(), 2U);
    EXPECT_EQ(t.calls[m.child_waits[0].call].line, 4U);
    EXPECT_EQ(t.calls[m.child_waits[1].call].line, 84U);
    const std::vector<std::tuple<int, int, std::int64_t, std::int64_t>> waits = {
        {m.child_waits[0].pid, m.child_waits[0].child, m.child_waits[0].from - m.origin, m.child_waits[0].to - m.origin},
        {m.child_waits[1].pid, m.child_waits[1].child, m.child_waits[1].from - m.origin, m.child_waits[1].to - m.origin}};
    EXPECT_EQ(waits, (std::vector<std::tuple<int, int, std::int64_t, std::int64_t>>{{6, 7, 1530600, 7543845},
                                                                                   {6, 8, 7646899, 7701521}}));

    const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    EXPECT_NE(p.script.find("set ytics ('Quarel' 3, 'Fervane' 2, 'Tolvisse' 1)\n"), std::string::npos);
    EXPECT_EQ(files["wait.dat"],
              "4.537223 3 1.530600 7.543845 2.700000 3.300000\n7.674210 3 7.646899 7.701521 2.700000 3.300000\n");
    EXPECT_EQ(files["starts.dat"], "1.403542 2.700000 0.000000 -0.400000\n1.694638 2.700000 0.000000 -1.400000\n");
    EXPECT_NE(p.script.find("keyentry with lines lw 1.2 lc rgb '#8c564b' title 'a start (strace: at the exec)'"),
              std::string::npos);

    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(t, m, small_about()));
    std::vector<std::tuple<std::string, int, int, double, double>> quarel;  // name, pid, tid, ts, end
    for (const auto& e : doc.at("traceEvents")) {
        const std::string cat = e.value("cat", "");
        if (e.at("ph") != "X" || (cat != "start" && cat != "wait")) continue;
        const double ts = e.at("ts");
        quarel.emplace_back(e.at("name"), e.at("pid"), e.at("tid"), ts, ts + e.at("dur").get<double>());
        EXPECT_EQ(e.at("args").at("child"), e.at("name") == "starts Fervane" || e.at("name") == "wait4 Fervane" ? 7 : 8);
    }
    ASSERT_EQ(quarel.size(), 4U);
    // Each start on a track of its own, the child's pid: they overlap the
    // waits.
    const std::vector<std::tuple<const char*, int, double, double>> want = {
        {"starts Fervane", 7, 1403.543, 1724.304}, {"wait4 Fervane", 6, 1530.601, 7543.846},
        {"starts Tolvisse", 8, 1694.639, 2054.343}, {"wait4 Tolvisse", 6, 7646.9, 7701.522}};
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(std::get<0>(quarel[k]), std::get<0>(want[k])) << k;
        EXPECT_EQ(std::get<1>(quarel[k]), 6) << k;
        EXPECT_EQ(std::get<2>(quarel[k]), std::get<1>(want[k])) << k;
        EXPECT_NEAR(std::get<3>(quarel[k]), std::get<2>(want[k]), 0.0015) << k;
        EXPECT_NEAR(std::get<4>(quarel[k]), std::get<3>(want[k]), 0.0015) << k;
    }
}

// A busy window is a run of four changes of depth or more, as the manual
// page says: three close changes make none, four make one of four.
TEST(Outputs, ABusyWindowHoldsFourChangesOrMore) {
    const std::ifstream page(std::string(SERVEUR_TRACES) + "/../../trace/serveur-trace.1");
    std::stringstream manual;
    manual << page.rdbuf();
    EXPECT_NE(manual.str().find("between changes and than a tenth of the run, of four changes or more; at\n"),
              std::string::npos);
    for (int changes = 1; changes <= 6; ++changes) {
        Model m;
        m.origin = 0;
        m.finish = 100000000;  // 100 ms
        m.depth.push_back({0, 0});
        // Up and down every 0.1 ms from 10 ms on.
        for (int k = 0; k < changes; ++k) m.depth.push_back({10000000 + 100000 * k, (k + 1) % 2});
        const std::vector<trace::Window> w = trace::busy_windows(m);
        if (changes < 4) {
            EXPECT_TRUE(w.empty()) << changes;
            continue;
        }
        ASSERT_EQ(w.size(), 1U) << changes;
        EXPECT_EQ(w[0].changes, changes);
        EXPECT_EQ(w[0].low, 0);
        EXPECT_EQ(w[0].high, 1);
        // Padded by a hundredth of the run on each side.
        EXPECT_DOUBLE_EQ(w[0].from, 9.0);
        EXPECT_DOUBLE_EQ(w[0].to, 11.0 + 0.1 * (changes - 1));
    }
}

// Of more busy windows than three, the picture draws the three with the
// most changes (the earlier of two alike), in the order of time: bursts of
// 5, 8, 4, 8 and 5 changes 15 ms apart give the first three but the third.
TEST(Outputs, OfMoreBusyWindowsTheBusiestThreeInTheOrderOfTime) {
    Model m;
    m.origin = 0;
    m.finish = 100000000;  // 100 ms: windows split more than 10 ms apart
    m.depth.push_back({0, 0});
    const int sizes[] = {5, 8, 4, 8, 5};
    for (int b = 0; b < 5; ++b) {
        // Up and down every 0.1 ms from 5 ms on, one burst every 15 ms.
        for (int k = 0; k < sizes[b]; ++k) m.depth.push_back({5000000 + 15000000LL * b + 100000 * k, (k + 1) % 2});
    }
    const std::vector<trace::Window> w = trace::busy_windows(m);
    ASSERT_EQ(w.size(), 3U);
    // Each padded by a hundredth of the run.
    const double from[] = {4.0, 19.0, 49.0};
    const int changes[] = {5, 8, 8};
    for (std::size_t k = 0; k < w.size(); ++k) {
        EXPECT_DOUBLE_EQ(w[k].from, from[k]) << k;
        EXPECT_EQ(w[k].changes, changes[k]) << k;
    }
}

// ---------------------------------------------------------------- CPU lists

// A --cpus list, read as the kernel writes one, and written back in order
// with its ranges joined.
TEST(CpuList, ReadInAnyOrderAndWrittenWithRanges) {
    const std::pair<const char*, const char*> lists[] = {
        {"0", "0"}, {"0,1", "0-1"}, {"5,0-2", "0-2,5"}, {"3,3,1-3", "1-3"}, {"2,4,6", "2,4,6"}, {"1023", "1023"}};
    for (const auto& [text, written] : lists) {
        std::vector<int> cpus;
        ASSERT_TRUE(trace::cpus_named(text, cpus)) << text;
        EXPECT_EQ(trace::cpus_text(cpus), written) << text;
    }
    std::vector<int> cpus = {7};
    for (const char* bad : {"", ",", "0,", ",0", "1-", "-1", "3-1", "0x", "01", " 0", "0 ", "1024", "0-1024", "+1"}) {
        EXPECT_FALSE(trace::cpus_named(bad, cpus)) << bad;
        EXPECT_EQ(cpus, std::vector<int>{7}) << bad;
    }
}

}  // namespace
