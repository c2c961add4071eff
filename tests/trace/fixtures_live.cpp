// The fixture programs' rows for the live tests of both recorders
// (fixtures_live.h), and the checks of the model of each one's run.
#include "fixtures_live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fixtures/answers.h"
#include "model/events.h"
#include "model/model.h"

#ifndef SERVEUR_FIXTURES_DIR
#error "SERVEUR_FIXTURES_DIR must give the fixture programs' directory"
#endif

namespace fixtures_live {

namespace {

// Both ends are included, and a from above to gives no records. The priority is 0 throughout, so
// records with another are written out in the rows. With "item ", 1 to 5 and " via middle", the
// texts run from "item 1 via middle" to "item 5 via middle".
std::vector<Sent> numbered(const std::string& stem, int from, int to, const std::string& tail, char sender,
                           char receiver) {
    std::vector<Sent> sent;
    for (int n = from; n <= to; ++n) {
        std::string text = stem;
        text.append(std::to_string(n)).append(tail);
        sent.push_back(Sent{text, 0, sender, receiver});
    }
    return sent;
}

// Puts all of b after a. That order says nothing of how two senders interleave, since
// expect_records compares each sender's records apart.
std::vector<Sent> joined(std::vector<Sent> a, const std::vector<Sent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Fixture> make_rows() {
    using namespace fixture_answers;
    // Records stand in the order they are received, not sent: in the priorities row the two of
    // priority 5 come first, then 3, 1 and 0. A letter used as both sender and receiver is one
    // process doing both. Two queues of one name, as in unlink-recreate, differ by their
    // generation, 0 and then 1.
    return {
        {"", "two-producers-one-consumer", kTwoProducers,
         {{"/jobs", 0, 10, joined(numbered("alpha ", 1, 5, "", 'A', 'C'), numbered("beta ", 1, 5, "", 'B', 'C'))}}, {}, 0,
         false},
        {"", "priorities", kPriorities,
         {{"/prio", 0, 10, {{"job 2", 5, 'P', 'P'}, {"job 4", 5, 'P', 'P'}, {"job 3", 3, 'P', 'P'},
                            {"job 1", 1, 'P', 'P'}, {"job 5", 0, 'P', 'P'}}}},
         {}, 5, false},
        {"", "pipeline", kPipeline,
         {{"/stage1", 0, 10, numbered("item ", 1, 5, "", 'S', 'M')}, {"/stage2", 0, 10, numbered("item ", 1, 5, " via middle", 'M', 'K')}}, {}, 0, false},
        {"", "capacity-three", kCapacityThree, {{"/jobs", 0, 3, numbered("job ", 1, 10, "", 'R', 'P')}},
         {{"mq_timedsend", "EAGAIN", 1}}, 3, true},
        {"calls", "nonblocking", kNonblocking, {{"/jobs", 0, 2, numbered("job ", 1, 2, "", 'P', 'P')}},
         {{"mq_timedreceive", "EAGAIN", 2}, {"mq_timedsend", "EAGAIN", 1}}, 2, false},
        {"calls", "timed-receive", kTimedReceive, {{"/jobs", 0, 4, {{"job 1", 2, 'P', 'P'}}}},
         {{"mq_timedreceive", "ETIMEDOUT", 1}}, 1, false},
        {"calls", "notify-signal", kNotifySignal, {{"/jobs", 0, 4, {{"job 1", 0, 'C', 'P'}}}},
         {{"mq_notify", "EBUSY", 1}, {"mq_notify", "", 3}}, 1, false},
        {"calls", "unlink-recreate", kUnlinkRecreate,
         {{"/jobs", 0, 2, {{"old 1", 0, 'P', 'P'}}}, {"/jobs", 1, 4, {{"new 1", 0, 'P', 'P'}}}},
         {{"mq_open", "ENOENT", 1}}, 1, false},
        {"calls", "inherited-descriptor", kInheritedDescriptor, {{"/jobs", 0, 3, {{"job from child", 3, 'C', 'P'}}}},
         {}, 1, false},
        {"calls", "interrupted-receive", kInterruptedReceive, {{"/jobs", 0, 4, {{"job 1", 0, 'C', 'P'}}}},
         {{"mq_timedreceive", "EINTR", 1}}, 1, false},
    };
}

// One letter, one process, throughout a row.
class Letters {
public:
    // The first sight of a letter ties it to the pid, and later ones must bring the same pid. The
    // look-up by pid catches the opposite slip, two letters falling on one process, which the
    // look-up by letter alone would let through.
    void expect(char letter, int pid, const std::string& what) {
        const auto known = pids_.find(letter);
        if (known == pids_.end()) {
            const auto taken = letters_.find(pid);
            EXPECT_TRUE(taken == letters_.end()) << what << ": pid " << pid << " is already " << taken->second;
            pids_[letter] = pid;
            letters_[pid] = letter;
            return;
        }
        EXPECT_EQ(known->second, pid) << what << ": not " << letter << "'s process";
    }

private:
    // The two maps are each other's inverse and are filled together.
    std::map<char, int> pids_;
    std::map<int, char> letters_;
};

// The name alone would not do, as a queue unlinked and made again keeps it. Gives -1 when the
// model has no such queue, which the caller must check before using it as an index.
int queue_index(const trace::Model& m, const LiveQueue& q) {
    for (std::size_t i = 0; i < m.queues.size(); ++i) {
        if (m.queues[i].name == q.name && m.queues[i].generation == q.generation) return static_cast<int>(i);
    }
    return -1;
}

// Its records: each sent and received by the processes of their letters,
// with its priority, a sender's in the order listed.
void expect_records(const trace::Trace& t, const trace::Model& m, const LiveQueue& q, std::size_t qi, Letters& who,
                    const std::string& what) {
    std::vector<const trace::Record*> taken;
    for (const trace::Record& r : m.records) {
        if (r.queue == qi) taken.push_back(&r);
    }
    // A failed ASSERT leaves this function only; expect_run goes on to the queue's depth.
    ASSERT_EQ(taken.size(), q.records.size()) << what;
    // The lists in the rows are in the order received, so the model's records are put in that
    // order first; those received at the same time keep the model's order.
    std::stable_sort(taken.begin(), taken.end(), [](const trace::Record* a, const trace::Record* b) {
        return a->received_at < b->received_at;
    });
    // Keyed by sender, so that interleaving is free: "alpha 1, beta 1, alpha 2" and "alpha 1,
    // alpha 2, beta 1" give the same two lists, while "alpha 2" before "alpha 1" does not.
    std::map<char, std::vector<std::string>> got;
    std::map<char, std::vector<std::string>> want;
    for (const Sent& s : q.records) want[s.from].push_back(s.text);
    for (const trace::Record* r : taken) {
        // Found by text alone, so the texts within one queue of a row must differ; a repeated one
        // would be checked against the first entry only.
        const auto s = std::find_if(q.records.begin(), q.records.end(),
                                    [r](const Sent& e) { return r->text == e.text; });
        ASSERT_TRUE(s != q.records.end()) << what << ": '" << r->text << "'";
        const std::string of = what + " '" + r->text + "'";
        EXPECT_TRUE(r->entered && r->received && !r->mismatch) << of;
        EXPECT_EQ(r->priority, s->priority) << of;
        who.expect(s->from, t.calls[r->send].pid, of + " sent");
        // The EXPECT above does not stop the test, so the receive's index is used only for a
        // record that was received.
        if (r->received) who.expect(s->to, t.calls[r->receive].pid, of + " received");
        got[s->from].push_back(r->text);
    }
    EXPECT_EQ(got, want) << what << ": each sender's records in the order received";
}

// Its depth: never below 0 nor above its capacity, back to 0 at the end.
void expect_depth(const trace::Queue& queue, const LiveQueue& q, const std::string& what) {
    // The capacity is compared only where the model knows it; the depths below are held to the
    // row's capacity either way.
    if (queue.capacity_known) {
        EXPECT_EQ(queue.capacity, q.capacity) << what;
    }
    // Stops here on an empty list, as back() below needs at least one step.
    ASSERT_FALSE(queue.depth.empty()) << what;
    for (const trace::Step& s : queue.depth) {
        EXPECT_GE(s.depth, 0) << what;
        EXPECT_LE(s.depth, q.capacity) << what;
    }
    EXPECT_EQ(queue.depth.back().depth, 0) << what;
}

void expect_results(const trace::Trace& t, const trace::Model& m, const Fixture& f, const std::string& recorder) {
    std::map<std::string, int> got;
    std::map<std::string, int> want;
    for (const Result& r : f.results) want[std::string(r.call) + " " + r.error] = r.times;
    for (const std::size_t i : m.queue_calls) {
        const trace::Call& c = t.calls[i];
        const std::string key = c.name + " " + (c.failed ? c.error : "");
        // A failure is counted whether the row lists it or not, so an unlisted one makes the maps
        // differ. A success counts only if listed: in notify-signal the three good mq_notify calls
        // are, under the key "mq_notify " with nothing after the space, and its other successful
        // calls are passed over.
        if (c.failed || want.count(key) != 0) ++got[key];
    }
    EXPECT_EQ(got, want) << recorder << ": the queue calls' failures";
}

// Every blocked send or receive that took or made room was woken from
// inside a queue call of the process on the other side of the record (or,
// where it went on after a signal's handler and found its record in, by
// that signal's sender).
void expect_wakeups(const trace::Trace& t, const trace::Model& m, const std::string& recorder) {
    for (const trace::WakeUp& w : m.wakeups) {
        const trace::Call& c = t.calls[w.call];
        const bool send = c.name == "mq_timedsend";
        // Calls that failed, such as a receive that timed out, or that never finished moved no
        // record, so there is no other side to look for.
        if (c.failed || !c.finished || (!send && c.name != "mq_timedreceive")) continue;
        const std::string what = recorder + ": the blocked " + c.name + " of " + std::to_string(c.pid);
        std::set<int> by;
        for (const trace::Record& r : m.records) {
            // A receive has one possible waker here, the sender of the very record it took.
            if (!send && r.received && r.receive == w.call) by.insert(t.calls[r.send].pid);
            // A send waits for room, not for a given record, so whoever received from the same
            // queue may have woken it.
            if (send && r.received && static_cast<int>(r.queue) == m.queue_of[w.call]) {
                by.insert(t.calls[r.receive].pid);
            }
        }
        // Gone on after a signal's handler, with its record already in: the
        // signal's wake ended its wait.
        const bool by_signal = c.resumed != 0 && w.found && w.at < c.resumed;
        EXPECT_TRUE(w.found && (w.from_call || by_signal))
            << what << ": found " << w.found << " at " << w.at << ", from " << c.start << " to " << c.end
            << ", went on at " << c.resumed;
        EXPECT_EQ(by.count(w.by), 1U) << what << " woken by " << w.by;
        // by_call is looked up only when the wake came from inside a call.
        if (w.from_call) {
            EXPECT_EQ(t.calls[w.by_call].pid, w.by) << what;
        }
    }
}

}  // namespace

// GoogleTest finds this through the namespace of Fixture, so it must stay outside the unnamed one;
// a failing row is then shown by its program's name.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.program; }

const std::vector<Fixture>& fixtures() {
    // Built at the first call and kept until the program ends, so the reference stays good.
    static const std::vector<Fixture> rows = make_rows();
    return rows;
}

std::string directory(const Fixture& f) {
    // An empty dir gives the fixtures' directory itself, with no slash added.
    return std::string(SERVEUR_FIXTURES_DIR) + (*f.dir != '\0' ? std::string("/") + f.dir : "");
}

void expect_run(const Fixture& f, const trace::Trace& t, const trace::Model& m, const std::string& recorder) {
    // One Letters for all the row's queues: in pipeline, the M that receives from /stage1 must be
    // the process that sends to /stage2.
    Letters who;
    EXPECT_EQ(m.queues.size(), f.queues.size()) << recorder;
    for (const LiveQueue& q : f.queues) {
        const std::string what = recorder + ": " + q.name + " (" + std::to_string(q.generation) + ")";
        const int qi = queue_index(m, q);
        // A queue not found ends the whole check, the results and peak below included, since qi
        // could not index the model.
        ASSERT_GE(qi, 0) << what << " not found";
        expect_records(t, m, q, static_cast<std::size_t>(qi), who, what);
        expect_depth(m.queues[static_cast<std::size_t>(qi)], q, what);
    }
    expect_results(t, m, f, recorder);
    // A peak of 0 in the row means no check. The model's first queue is the one measured, whatever
    // its name.
    if (f.peak != 0 && !m.queues.empty()) {
        int peak = 0;
        for (const trace::Step& s : m.queues[0].depth) peak = std::max(peak, s.depth);
        EXPECT_EQ(peak, f.peak) << recorder << ": the first queue's largest depth";
    }
    if (f.send_waits) {
        bool waited = false;
        for (std::size_t i = 0; i < t.calls.size() && i < m.blocked.size(); ++i) {
            waited = waited || (m.blocked[i] && t.calls[i].name == "mq_timedsend");
        }
        EXPECT_TRUE(waited) << recorder << ": no send waited for room";
    }
    // Only a kernel record tells who woke whom, so a strace run skips this.
    if (m.kernel) expect_wakeups(t, m, recorder);
}

}  // namespace fixtures_live
