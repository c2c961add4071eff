// The model stage (model/model.h) on runs recorded by the kernel, written by
// hand event by event whose answer is known: the wake-ups that end a
// blocked call, the CPU states of each program, the records matched by
// their texts and priorities, and what the record's faults (events lost,
// out of causal order, texts that disagree or are cut short) leave known,
// as the model has it and as the summary and run.json say it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "fixtures.h"
#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"

namespace {

using namespace fixtures;
using trace::Call;
using trace::CpuState;
using trace::Model;
using trace::Trace;

// The depth over time: when, and to what.
std::vector<std::pair<std::int64_t, int>> depth_steps(const Model& m) {
    std::vector<std::pair<std::int64_t, int>> steps;
    steps.reserve(m.depth.size());
    for (const trace::Step& s : m.depth) steps.emplace_back(s.at, s.depth);
    return steps;
}

std::vector<trace::Span> spans_of(const Model& m, int pid) {
    std::vector<trace::Span> v;
    for (const trace::Span& s : m.spans) {
        if (s.pid == pid) v.push_back(s);
    }
    return v;
}

void expect_spans(const Model& m, int pid, const std::vector<trace::Span>& want) {
    const std::vector<trace::Span> got = spans_of(m, pid);
    ASSERT_EQ(got.size(), want.size()) << pid;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(static_cast<int>(got[i].state), static_cast<int>(want[i].state)) << pid << " span " << i;
        EXPECT_EQ(got[i].from, want[i].from * 1000) << pid << " span " << i;
        EXPECT_EQ(got[i].to, want[i].to * 1000) << pid << " span " << i;
        if (want[i].state == CpuState::running) {
            EXPECT_EQ(got[i].cpu, want[i].cpu) << pid << " span " << i;
        }
    }
}

// ---------------------------------------------------------------- wake-ups and CPU states

// Tolvisse sleeps in its receive on the empty queue; Fervane's send wakes it
// from inside the send, and it runs again 15 us later.
TEST(KernelModel, AReceiveWokenFromInsideASend) {
    Events r;
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 10, 100, "A");
    r.out(12, 1, kTolvisse, 'S');
    const std::size_t send = r.call(kFervane, "mq_timedsend", 50, 60, "A");
    r.wake(55, kTolvisse, kFervane);
    r.in(70, 1, kTolvisse);
    const Model m = r.end(200);
    EXPECT_TRUE(m.blocked[receive]);
    EXPECT_FALSE(m.blocked[send]);
    ASSERT_EQ(m.wakeups.size(), 1U);
    const trace::WakeUp& u = m.wakeups[0];
    EXPECT_EQ(u.call, receive);
    EXPECT_TRUE(u.found && u.from_call && u.ran && !u.early);
    EXPECT_EQ(u.by, kFervane);
    EXPECT_EQ(u.by_call, send);
    EXPECT_EQ(u.at, 55000);
    EXPECT_EQ(u.ran_at, 70000);
    EXPECT_EQ(u.cpu, 1);
    // The record went from the send straight to the waiting receive.
    ASSERT_EQ(m.records.size(), 1U);
    EXPECT_EQ(m.records[0].sent_at, 55000);
    EXPECT_EQ(m.records[0].received_at, 55000);
    EXPECT_EQ(trace::largest_depth(m).depth, 1);
    EXPECT_EQ(m.out_of_order, 0);
    EXPECT_EQ(m.corrections, 0);
    expect_spans(m, kTolvisse,
                 {{kTolvisse, CpuState::running, 1, 0, 12},
                  {kTolvisse, CpuState::blocked, 0, 12, 55},
                  {kTolvisse, CpuState::runnable, 0, 55, 70},
                  {kTolvisse, CpuState::running, 1, 70, 200}});

    // run.json: the wait's end as a flow between a slice inside the send,
    // until the wake-up, and one inside the woken receive, from where it ran
    // again (times 1 ns after time 0's); the states on a track of their own.
    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(r.t, m, kernel_about("launcher", "by hand")));
    int flows = 0;
    int slices = 0;
    std::vector<std::pair<std::string, double>> states;  // Tolvisse's: name, ts
    for (const nlohmann::json& e : doc["traceEvents"]) {
        if (e.value("cat", "") == "wake-up" && e["ph"] == "X") {
            ++slices;
            if (e["pid"] == kFervane) {
                EXPECT_DOUBLE_EQ(e["ts"].get<double>(), 50.001);
                EXPECT_NEAR(e["ts"].get<double>() + e["dur"].get<double>(), 55.0, 0.0015);
            } else {
                EXPECT_EQ(e["pid"], kTolvisse);
                EXPECT_DOUBLE_EQ(e["ts"].get<double>(), 70.001);
                EXPECT_DOUBLE_EQ(e["args"]["wake_to_run_us"].get<double>(), 15.0);
            }
        } else if (e.value("cat", "") == "wake-up") {
            ++flows;
            if (e["ph"] == "s") {
                EXPECT_EQ(e["pid"], kFervane);
                EXPECT_DOUBLE_EQ(e["ts"].get<double>(), 50.001);
            } else {
                EXPECT_EQ(e["ph"], "f");
                EXPECT_EQ(e["pid"], kTolvisse);
                EXPECT_DOUBLE_EQ(e["ts"].get<double>(), 70.001);
            }
        }
        if (e.value("cat", "") == "cpu state" && e["pid"] == kTolvisse) {
            EXPECT_EQ(e["tid"], kTolvisse + 1000000000);
            states.emplace_back(e["name"], e["ts"].get<double>());
        }
    }
    EXPECT_EQ(slices, 2);
    EXPECT_EQ(flows, 2);
    EXPECT_EQ(states, (std::vector<std::pair<std::string, double>>{{"running on CPU 1", 0.001},
                                                                    {"blocked on the queue", 12.001},
                                                                    {"runnable, waiting for a CPU", 55.001},
                                                                    {"running on CPU 1", 70.001}}));
    EXPECT_EQ(doc["otherData"]["recorder"], "the kernel");
    EXPECT_EQ(doc["otherData"]["wake_ups"], 1);
}

// A queue of one: Fervane's second send sleeps on the full queue until
// Tolvisse's receive takes the first record and wakes it from inside.
TEST(KernelModel, ASendWokenByAReceive) {
    Events r;
    r.create(kFervane, 1);
    r.call(kFervane, "mq_timedsend", 2, 3, "A");
    const std::size_t second = r.call(kFervane, "mq_timedsend", 4, 100, "B");
    r.out(5, 0, kFervane, 'S');
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 50, 60, "A");
    r.wake(55, kFervane, kTolvisse);
    r.in(58, 0, kFervane);
    r.call(kTolvisse, "mq_timedreceive", 110, 120, "B");
    const Model m = r.end(200);
    EXPECT_EQ(m.capacity, 1);
    EXPECT_TRUE(m.blocked[second]);
    EXPECT_FALSE(m.blocked[receive]);
    ASSERT_EQ(m.wakeups.size(), 1U);
    const trace::WakeUp& u = m.wakeups[0];
    EXPECT_EQ(u.call, second);
    EXPECT_TRUE(u.found && u.from_call && u.ran && !u.early && !u.killed);
    EXPECT_EQ(u.by, kTolvisse);
    EXPECT_EQ(u.by_call, receive);
    EXPECT_EQ(u.at, 55000);
    EXPECT_EQ(u.ran_at, 58000);
    EXPECT_EQ(u.cpu, 0);
    // Fervane waited from its send's start to its end; no one else did.
    std::vector<std::string> waits;
    for (const trace::Interval& iv : m.intervals) {
        if (iv.state != trace::State::pausing) {
            waits.push_back(std::to_string(iv.pid) + (iv.state == trace::State::blocked_send ? " send " : " receive ") +
                            std::to_string(iv.from) + "-" + std::to_string(iv.to));
        }
    }
    EXPECT_EQ(waits, std::vector<std::string>{"101 send 4000-100000"});
    // At 55 us the full queue gives room, then takes B: never two in it.
    EXPECT_EQ(depth_steps(m), (std::vector<std::pair<std::int64_t, int>>{
                         {0, 0}, {3000, 1}, {55000, 0}, {55000, 1}, {120000, 0}}));
    EXPECT_EQ(trace::largest_depth(m).depth, 1);
}

// The same, but the kernel wakes another process (pid 300, in an interrupt
// while Fervane was the one running) during Fervane's send: that wake is
// stamped as Fervane's, yet B did not enter then. It entered at Tolvisse's
// receive's wake of Fervane: never two in a queue of one.
TEST(KernelModel, AWakeOfAnotherProcessDuringASendPutsNoRecordIn) {
    Events r;
    r.create(kFervane, 1);
    r.call(kFervane, "mq_timedsend", 2, 3, "A");
    r.call(kFervane, "mq_timedsend", 4, 100, "B");
    r.wake(6, 300, kFervane);
    r.out(7, 0, kFervane, 'S');
    r.call(kTolvisse, "mq_timedreceive", 50, 60, "A");
    r.wake(55, kFervane, kTolvisse);
    r.in(58, 0, kFervane);
    r.call(kTolvisse, "mq_timedreceive", 110, 120, "B");
    const Model m = r.end(200);
    ASSERT_EQ(m.records.size(), 2U);
    EXPECT_EQ(m.records[1].sent_at, 55000);
    EXPECT_EQ(depth_steps(m), (std::vector<std::pair<std::int64_t, int>>{
                         {0, 0}, {3000, 1}, {55000, 0}, {55000, 1}, {120000, 0}}));
    EXPECT_EQ(trace::largest_depth(m).depth, 1);
}

// A queue of one, full: Fervane's send into it does not wait, because
// Tolvisse's receive, under way on another CPU, took the record first,
// though the receive's end is stamped after the send's. The record left by
// the time the next entered: never two in the queue, no correction.
TEST(KernelModel, ASendThatFoundRoomFollowsTheReceiveUnderWay) {
    Events r;
    r.create(kFervane, 1);
    r.call(kFervane, "mq_timedsend", 2, 3, "A");
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 50, 60, "A");
    const std::size_t second = r.call(kFervane, "mq_timedsend", 52, 55, "B");
    r.call(kTolvisse, "mq_timedreceive", 110, 120, "B");
    const Model m = r.end(200);
    EXPECT_FALSE(m.blocked[second]);
    EXPECT_FALSE(m.blocked[receive]);
    ASSERT_EQ(m.records.size(), 2U);
    EXPECT_EQ(m.records[0].received_at, 55000);
    EXPECT_EQ(depth_steps(m), (std::vector<std::pair<std::int64_t, int>>{
                         {0, 0}, {3000, 1}, {55000, 0}, {55000, 1}, {120000, 0}}));
    EXPECT_EQ(trace::largest_depth(m).depth, 1);
    EXPECT_EQ(m.corrections, 0);
    EXPECT_EQ(m.out_of_order, 0);
}

// Preempted while it runs, and woken while it is being switched out: both
// wait for a CPU, runnable, not blocked.
TEST(KernelModel, RunnableButNotRunning) {
    Events r;
    r.out(10, 0, kFervane, 'R');
    r.in(40, 0, kFervane);
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 10, 100, "A");
    r.call(kFervane, "mq_timedsend", 48, 52, "A");
    r.wake(50, kTolvisse, kFervane);  // a microsecond or two before its own switch out
    r.out(51, 1, kTolvisse, 'S');
    r.in(80, 2, kTolvisse);
    const Model m = r.end(200);
    expect_spans(m, kFervane,
                 {{kFervane, CpuState::running, 0, 0, 10},
                  {kFervane, CpuState::runnable, 0, 10, 40},
                  {kFervane, CpuState::running, 0, 40, 200}});
    expect_spans(m, kTolvisse,
                 {{kTolvisse, CpuState::running, 1, 0, 51},
                  {kTolvisse, CpuState::runnable, 0, 51, 80},
                  {kTolvisse, CpuState::running, 2, 80, 200}});
    ASSERT_EQ(m.wakeups.size(), 1U);
    EXPECT_EQ(m.wakeups[0].call, receive);
    EXPECT_TRUE(m.wakeups[0].early);
    EXPECT_TRUE(m.wakeups[0].found && m.wakeups[0].from_call && m.wakeups[0].ran);
    EXPECT_EQ(m.wakeups[0].by, kFervane);
    EXPECT_EQ(m.wakeups[0].by_call, receive + 1);
    EXPECT_EQ(m.wakeups[0].at, 50000);
    EXPECT_EQ(m.wakeups[0].ran_at, 80000);
    EXPECT_EQ(m.wakeups[0].cpu, 2);
    EXPECT_EQ(m.out_of_order, 0);
    const std::string s = trace::summary(r.t, m, kernel_about("launcher", "by hand"));
    EXPECT_NE(s.find("\nrunnable    Fervane: 0.030 ms waiting for a CPU in all\n"
                     "            Tolvisse: 0.029 ms waiting for a CPU in all\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\norder       0 events out of causal order (a receive ended before its send\n"
                     "            began); 1 wake stamped just before the woken program's own switch\n"
                     "            out, which is no fault\n"),
              std::string::npos)
        << s;
}

// Killed while it slept in a receive: the wake is the kill's, no wake-up of
// the queue's.
TEST(KernelModel, ACallKilledAsleepIsNoWakeUp) {
    Events r;
    Call c;
    c.pid = kTolvisse;
    c.name = "mq_timedreceive";
    c.start = 10000;
    c.end = 10000;
    r.t.calls.push_back(c);
    r.out(12, 1, kTolvisse, 'S');
    r.wake(99, kTolvisse, 1);
    r.in(99, 1, kTolvisse);
    const Model m = r.end(100);
    ASSERT_EQ(m.wakeups.size(), 1U);
    EXPECT_TRUE(m.wakeups[0].killed);
    EXPECT_EQ(m.wakeups[0].call, r.t.calls.size() - 1);
    EXPECT_TRUE(m.blocked[m.wakeups[0].call]);
    // The wake it had was the kill's, from outside the run's queue calls.
    EXPECT_EQ(m.wakeups[0].by, 1);
    EXPECT_FALSE(m.wakeups[0].from_call);
    EXPECT_EQ(m.ends[m.wakeups[0].call], 100000);
    EXPECT_TRUE(m.records.empty());
    const std::string s = trace::summary(r.t, m, kernel_about("launcher", "by hand"));
    EXPECT_NE(s.find("\nwake-ups    0 of 1 blocked call ended by a wake-up; 1 never returned: the\n"
                     "            process was killed in it\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("\nwake to run"), std::string::npos) << s;
}

// ---------------------------------------------------------------- records matched

// Texts that disagree are said; a pair whose texts differ is no match in the
// pictures.
TEST(KernelModel, MismatchesAreSaidAndNotDrawn) {
    Events r;
    r.call(kFervane, "mq_timedsend", 10, 20, "A");
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 30, 40, "B");
    r.t.calls[receive].has_told = true;
    r.t.calls[receive].told = "B";
    const Model m = r.end(100);
    EXPECT_EQ(m.mismatches, 1);
    ASSERT_EQ(m.records.size(), 1U);
    EXPECT_TRUE(m.records[0].mismatch);
    EXPECT_EQ(m.records[0].received_text, "B");
    EXPECT_EQ(m.records[0].receive, receive);
    const trace::About a = kernel_about("launcher", "by hand");
    const std::string s = trace::summary(r.t, m, a);
    EXPECT_NE(s.find("\nmismatches  1 record whose text as the consumer told it differs from the\n"
                     "            producer's, in the queue's order: not drawn as matched\n"),
              std::string::npos)
        << s;
    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(r.t, m, a));
    for (const nlohmann::json& e : doc["traceEvents"]) EXPECT_NE(e.value("cat", ""), "record") << e.dump();
    const trace::Plot p = trace::plot(r.t, m, a, "run.svg");
    for (const trace::Plot::File& f : p.data) EXPECT_NE(f.name, "records.dat");
}

// A send never returned (its process was killed asleep in it, on the full
// queue of one): its record never entered the queue, and no receive takes
// it. The receive after it finds the queue empty.
TEST(KernelModel, ASendThatNeverReturnedPutNoRecordInTheQueue) {
    Events r;
    r.create(kFervane, 1);
    r.call(kFervane, "mq_timedsend", 2, 3, "A");
    const std::size_t stuck = r.call(kFervane, "mq_timedsend", 4, 4, "B");
    r.t.calls[stuck].finished = false;
    r.out(5, 0, kFervane, 'S');
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 50, 60);
    const std::size_t empty = r.call(kTolvisse, "mq_timedreceive", 70, 80);
    const Model m = r.end(100);
    ASSERT_EQ(m.records.size(), 2U);
    EXPECT_TRUE(m.records[0].entered && m.records[0].received);
    EXPECT_EQ(m.records[0].receive, receive);
    EXPECT_EQ(m.records[1].send, stuck);
    EXPECT_FALSE(m.records[1].entered);
    EXPECT_FALSE(m.records[1].received);
    EXPECT_EQ(m.unmatched, 1);
    EXPECT_EQ(depth_steps(m), (std::vector<std::pair<std::int64_t, int>>{{0, 0}, {3000, 1}, {60000, 0}}));
    // The send waited until its process's end, and its wake-up is none.
    EXPECT_TRUE(m.blocked[stuck]);
    EXPECT_FALSE(m.blocked[receive] || m.blocked[empty]);
    ASSERT_EQ(m.wakeups.size(), 1U);
    EXPECT_EQ(m.wakeups[0].call, stuck);
    EXPECT_TRUE(m.wakeups[0].killed);
    EXPECT_FALSE(m.wakeups[0].found);
    EXPECT_EQ(m.ends[stuck], 100000);
}

// A failed send (the full queue of one, timed out) and a failed receive
// (the empty queue, timed out) both slept in their calls: neither is a
// record nor a wait, and no wake-up is looked for.
TEST(KernelModel, FailedSendsAndReceivesAreNeitherRecordsNorWaits) {
    Events r;
    r.create(kFervane, 1);
    const std::size_t waited_out = r.call(kTolvisse, "mq_timedreceive", 2, 40);
    r.t.calls[waited_out].failed = true;
    r.t.calls[waited_out].error = "ETIMEDOUT";
    r.out(3, 1, kTolvisse, 'S');
    r.wake(39, kTolvisse, 0);
    r.in(39, 1, kTolvisse);
    const std::size_t sent = r.call(kFervane, "mq_timedsend", 50, 51, "A");
    const std::size_t refused = r.call(kFervane, "mq_timedsend", 52, 90, "B");
    r.t.calls[refused].failed = true;
    r.t.calls[refused].error = "ETIMEDOUT";
    r.out(53, 0, kFervane, 'S');
    r.wake(89, kFervane, 0);
    r.in(89, 0, kFervane);
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 95, 96);
    const Model m = r.end(100);
    ASSERT_EQ(m.records.size(), 1U);
    EXPECT_EQ(m.records[0].send, sent);
    EXPECT_EQ(m.records[0].receive, receive);
    EXPECT_EQ(m.failures, (std::vector<std::size_t>{waited_out, refused}));
    EXPECT_FALSE(m.blocked[waited_out]);
    EXPECT_FALSE(m.blocked[refused]);
    EXPECT_TRUE(m.wakeups.empty());
    for (const trace::Interval& iv : m.intervals) EXPECT_EQ(iv.state, trace::State::pausing) << iv.pid;
    EXPECT_EQ(depth_steps(m), (std::vector<std::pair<std::int64_t, int>>{{0, 0}, {51000, 1}, {96000, 0}}));
    EXPECT_EQ(m.unmatched, 0);
}

// The queue gives the record of highest priority first, the first in among
// those of one priority: three records in, A and C at 0 and B at 5, leave
// B, A, C, as the consumer told.
TEST(KernelModel, ReceivesTakeTheHighestPriorityFirst) {
    Events r;
    const char* texts[] = {"A", "B", "C"};
    const unsigned priorities[] = {0, 5, 0};
    std::vector<std::size_t> sends;
    for (int k = 0; k < 3; ++k) {
        sends.push_back(r.call(kFervane, "mq_timedsend", 10 * k + 2, 10 * k + 3, texts[k]));
        r.t.calls[sends.back()].priority = priorities[k];
    }
    std::vector<std::size_t> receives;
    for (const char* told : {"B", "A", "C"}) {
        receives.push_back(r.call(kTolvisse, "mq_timedreceive", 50 + 10 * static_cast<int>(receives.size()),
                                  51 + 10 * static_cast<int>(receives.size())));
        r.t.calls[receives.back()].has_told = true;
        r.t.calls[receives.back()].told = told;
    }
    const Model m = r.end(100);
    ASSERT_EQ(m.records.size(), 3U);
    EXPECT_EQ(m.records[0].receive, receives[1]);
    EXPECT_EQ(m.records[1].receive, receives[0]);
    EXPECT_EQ(m.records[2].receive, receives[2]);
    EXPECT_EQ(m.mismatches, 0);
    for (const trace::Record& rec : m.records) EXPECT_TRUE(rec.received && !rec.mismatch) << rec.text;
    EXPECT_EQ(m.records[1].received_at, 51000);
}

// A record whose carried bytes end before any NUL is cut: its text is those
// bytes, said as cut, and the consumer's longer telling of it agrees.
TEST(KernelModel, ARecordCutShortIsSaidAndAgreesWithTheWholeText) {
    Events r;
    const std::size_t send = r.call(kFervane, "mq_timedsend", 2, 3, "Automobile 1");
    r.t.calls[send].record_cut = true;
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 10, 11);
    r.t.calls[receive].has_told = true;
    r.t.calls[receive].told = "Automobile 12345";
    const Model m = r.end(100);
    ASSERT_EQ(m.records.size(), 1U);
    EXPECT_FALSE(m.records[0].mismatch);
    EXPECT_EQ(m.records[0].receive, receive);
    const std::string s = trace::summary(r.t, m, kernel_about("launcher", "by hand"));
    EXPECT_NE(s.find("\ncut         1 record's text is cut short: the kernel carried the first bytes\n"
                     "            only, and no NUL among them\n"),
              std::string::npos)
        << s;
}

// ---------------------------------------------------------------- what the record lost or put out of order

// A receive that ended before its send began is the record's fault: counted,
// said, and left where the record put it.
TEST(KernelModel, AnEventOutOfCausalOrderIsCountedNotMoved) {
    Events r;
    r.call(kTolvisse, "mq_timedreceive", 10, 20, "A");
    r.call(kFervane, "mq_timedsend", 30, 40, "A");
    const Model m = r.end(100);
    EXPECT_EQ(m.out_of_order, 1);
    EXPECT_EQ(m.corrections, 0);
    ASSERT_EQ(m.records.size(), 1U);
    EXPECT_EQ(m.records[0].received_at, 20000);
    EXPECT_EQ(m.records[0].sent_at, 40000);
    const std::string s = trace::summary(r.t, m, kernel_about("launcher", "by hand"));
    EXPECT_NE(s.find("\norder       1 event out of causal order (a receive ended before its send began)\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\ncorrections none: the kernel's record has one clock for every CPU, and no time\n"
                     "            is moved\n"),
              std::string::npos)
        << s;
}

// Events lost: the first receive is missing from the record (a receive
// ended at 25 us took A, and its events are gone). Pairing the rest first
// in, first out would give B's receive record A: no receive is paired, the
// records are counted "at least", the depth is not known, and nothing is
// drawn as a match.
TEST(KernelModel, WithEventsLostNoRecordIsPairedByGuess) {
    Events r;
    r.t.lost = 3;
    // Tolvisse's open as it stands asks for 10, and succeeds: Fervane's,
    // which made the queue, may be among the events lost.
    r.create(kTolvisse, 10);
    r.call(kFervane, "mq_timedsend", 10, 20, "A");
    r.call(kFervane, "mq_timedsend", 30, 35, "B");
    r.call(kTolvisse, "mq_timedreceive", 40, 50);
    const Model m = r.end(100);
    EXPECT_EQ(m.lost, 3);
    ASSERT_EQ(m.records.size(), 2U);
    for (const trace::Record& rec : m.records) {
        EXPECT_TRUE(rec.entered) << rec.text;
        EXPECT_FALSE(rec.received) << rec.text;
    }
    EXPECT_EQ(m.unpaired, 1);
    EXPECT_EQ(m.mismatches, 0);
    EXPECT_EQ(depth_steps(m), (std::vector<std::pair<std::int64_t, int>>{{0, 0}}));
    const trace::About a = kernel_about("launcher", "by hand");
    const std::string s = trace::summary(r.t, m, a);
    EXPECT_NE(s.find("\nrecords     at least 2 sent, at least 1 received; which record each receive took\n"
                     "            is not known: the record lost events\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\ndepth       not known: the record lost events (capacity not known: no open in\n"
                     "            the record created the queue)\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("\nlongest "), std::string::npos) << s;
    EXPECT_FALSE(m.capacity_known);
    EXPECT_NE(s.find("\n\nqueue depth over time: not known, the record lost events\n"), std::string::npos) << s;
    EXPECT_EQ(s.find(" |"), std::string::npos) << s;
    EXPECT_NE(s.find("\nlost        3 events lost or overwritten in the kernel's ring buffers: the\n"
                     "            record is not whole\n"
                     "gaps        the processes, calls, waits and pauses above are those the record\n"
                     "            holds: more may be among the events lost\n"),
              std::string::npos)
        << s;
    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(r.t, m, a));
    EXPECT_EQ(doc["otherData"]["lost_events"], 3);
    EXPECT_EQ(doc["otherData"]["unpaired_receives"], 1);
    EXPECT_TRUE(doc["otherData"]["capacity"].is_null());
    EXPECT_EQ(doc["otherData"]["texts_from"], "the programs' narration");
    for (const nlohmann::json& e : doc["traceEvents"]) EXPECT_NE(e.value("cat", ""), "record") << e.dump();
    const trace::Plot p = trace::plot(r.t, m, a, "run.svg");
    for (const trace::Plot::File& f : p.data) EXPECT_NE(f.name, "records.dat");
    EXPECT_NE(p.script.find("(3 events lost: not whole)"), std::string::npos) << p.script;
    // Neither a depth nor a capacity drawn.
    EXPECT_NE(p.script.find("title 'queue depth not known: events lost'"), std::string::npos) << p.script;
    EXPECT_EQ(p.script.find("'depth.dat'"), std::string::npos) << p.script;
    EXPECT_EQ(p.script.find("capacity"), std::string::npos) << p.script;
}

// The execs lost with the rest: the summary does not say that no program
// ran.
TEST(KernelModel, WithEventsLostAProgramNotSeenIsNotSaidNotToHaveRun) {
    Trace t;
    t.recorder = trace::RecordedBy::kernel;
    t.lost = 400000;
    t.exits.push_back({kFervane, 5000, false, 1, ""});
    const Model m = trace::build(t);
    const std::string s = trace::summary(t, m, kernel_about("producer-first", "by hand"));
    EXPECT_NE(s.find("\nprocesses   not known: no program's start is in the record, which lost events\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.find("none of the programs ran"), std::string::npos) << s;
}

}  // namespace
