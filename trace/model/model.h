// What a traced run did: the programs, the records from their send to their
// receive, the queue's depth over time, and when each program was blocked,
// pausing or running.
#ifndef TRACE_MODEL_H
#define TRACE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/events.h"

namespace trace {

enum class Role : std::uint8_t { other, producer, consumer, launcher };

struct Process {
    int pid = 0;
    std::string program;       // the file name it runs ("Fervane"), "" when it ran none
    Role role = Role::other;
    std::int64_t start = 0;    // when it started its program (or first seen)
    std::int64_t end = 0;      // when it ended (or last seen)
    bool ended = false;
    Exit exit;                 // how it ended, when `ended`
    int parent = 0;            // the process of the run that forked it, 0 when none shows
};

// One record's road: sent by one call, received by another, matched by its
// text (in order, for records of the same text).
struct Record {
    std::string text;
    std::size_t send = 0;          // index of the send in Trace::calls
    std::size_t receive = 0;       // index of the receive, when `received`
    bool received = false;
    bool entered = false;          // false: its send was cut short, blocked
    std::int64_t sent_at = 0;      // when it entered the queue
    std::int64_t received_at = 0;  // when it left it
    // Matched in the queue's order (the kernel recorder), the text the
    // consumer told differs from the one the producer told: not a match.
    bool mismatch = false;
    std::string received_text;     // the consumer's, when `mismatch`
    std::size_t queue = 0;         // which of Model::queues it went through
    unsigned priority = 0;         // the priority it was sent with
};


// The end of a wait: the blocked call, and the wake-up that ended it, from
// the kernel's record.
struct WakeUp {
    std::size_t call = 0;          // the blocked call, in Trace::calls
    bool found = false;            // false: no wake-up in the record
    std::int64_t at = 0;           // the wake (sched_waking)
    int by = 0;                    // the waker's pid
    bool from_call = false;        // the waker was inside a queue call then
    std::size_t by_call = 0;       // that call, when `from_call`
    bool ran = false;              // switched in again after the wake
    std::int64_t ran_at = 0;
    int cpu = 0;                   // where it ran
    bool early = false;            // stamped before its own switch out (not a fault)
    bool killed = false;           // the call never returned: the wake was its process's kill
};

// A program's state on the CPUs, from the kernel's record.
enum class CpuState : std::uint8_t { running, runnable, blocked, asleep };

struct Span {
    int pid = 0;
    CpuState state = CpuState::running;
    int cpu = 0;                   // running: on which
    std::int64_t from = 0;
    std::int64_t to = 0;
};

struct Step {
    std::int64_t at = 0;
    int depth = 0;  // from `at` on
};

// A queue of the run: a name as one open created it (or, where no open in
// the record created it, as the run found it). The same name made anew
// after its mq_unlink is a queue of its own, with the next generation.
struct Queue {
    std::string name;              // "/jobs"; "" where the record does not show it
    int generation = 0;            // 0, then 1 for the name made anew after its unlink...
    int capacity = 0;              // as the open that created it asked
    bool capacity_known = false;   // false: not shown, and no limit is assumed
    bool capacity_seen_full = false;  // the capacity is the depth a send slept on
    long message_size = 0;
    bool made = false;             // an open in the record created it
    std::size_t created_by = 0;    // that open, in Trace::calls, when `made`
    std::vector<std::size_t> records;  // in Model::records, in the order sent
    std::vector<Step> depth;       // starts at 0, one step per record in or out
    int unmatched = 0;             // records received that no traced call sent
    int unpaired = 0;              // receives paired with no send for the record's gaps
};

enum class State : std::uint8_t { blocked_send, blocked_receive, pausing };

struct Interval {
    int pid = 0;
    State state = State::pausing;
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// A program the launcher started: when it forked it (the kernel's record),
// or, where no fork shows (strace traces none), when the child began its
// exec.
struct Start {
    int parent = 0;
    int child = 0;
    std::int64_t at = 0;
    bool forked = false;           // `at` is the fork's; else the child's exec's start
};

// The launcher waiting for a child (wait4), from the call's start to its end.
struct ChildWait {
    std::size_t call = 0;          // in Trace::calls
    int pid = 0;                   // the launcher
    int child = 0;                 // the child waited for, or reaped (0: not known)
    std::int64_t from = 0;
    std::int64_t to = 0;
};

struct Model {
    // The queue's capacity and message size as the open that created it in
    // the run asked: the open with O_CREAT and O_EXCL that succeeded, or
    // else the first open with O_CREAT that succeeded (the run's IPC
    // namespace starts without the queue). 0 and !capacity_known where the
    // record does not show them: no limit is then assumed.
    int capacity = 0;
    bool capacity_known = false;
    // The kernel's record without the opens' attributes: the capacity is
    // the depth when a send went to sleep on the full queue, where one did.
    bool capacity_seen_full = false;
    bool queue_made = false;           // an open in the record created the queue
    long message_size = 0;
    std::int64_t origin = 0;           // the first event: time 0 of the pictures
    std::int64_t finish = 0;           // the last program's end (the last event, when none ran)
    std::vector<Process> processes;    // in the order they appear
    std::vector<Record> records;       // in the order they were sent
    std::vector<std::size_t> failures; // failed queue calls, indices in Trace::calls
    std::vector<std::size_t> queue_calls;  // every queue call, same indices
    std::vector<Step> depth;           // starts at 0, one step per record in or out
    std::vector<Interval> intervals;   // blocked calls and pauses between calls
    std::vector<bool> blocked;         // per call in Trace::calls: it waited on the queue
    // Per call in Trace::calls, when it is shown to end: when it returned,
    // or later where its record was moved later (a correction), or the
    // process's end for a call it never returned from.
    std::vector<std::int64_t> ends;
    int corrections = 0;               // times moved so that cause comes before effect
    int unmatched = 0;                 // records received that no traced call sent
    // From the kernel's record only:
    bool kernel = false;               // made from the kernel's record: no corrections
    std::vector<WakeUp> wakeups;       // one per blocked call, in time order
    std::vector<Span> spans;           // the programs' states, by program then time
    int out_of_order = 0;              // events the record shows against cause and effect
    int mismatches = 0;                // records whose narrated texts differ
    long lost = 0;                     // events the kernel lost
    // Per call in Trace::calls: a failure that belongs to a whole run, the
    // exclusive create (O_CREAT|O_EXCL) that finds the queue made (EEXIST)
    // and is followed by the same process's open of the same name.
    std::vector<bool> expected;
    std::vector<Start> starts;         // the launcher's children, in time order
    std::vector<ChildWait> child_waits;  // the launcher's waits, in time order
    // Receives recorded that are paired with no send because the record
    // has gaps (lost events): which record each took is not known.
    int unpaired = 0;
    // Every queue of the run, in the order each was first created or
    // opened; the fields above on "the queue" (capacity, depth...) are the
    // first one's.
    std::vector<Queue> queues;
    // Per call in Trace::calls: the queue it was on, in `queues`; -1 for a
    // call on none (or on one the record does not tell).
    std::vector<int> queue_of;
    // Per call in Trace::calls: made on a non-blocking descriptor (opened
    // with O_NONBLOCK or made so by mq_setattr): it returns at once.
    std::vector<bool> nonblocking;
    // Sends and receives that returned whose queue the record does not
    // tell (a descriptor it does not follow, in a run of more queues): no
    // record is matched with them.
    int unplaced = 0;
};

// Whether call `i` failed as a whole run's calls may.
bool expected_failure(const Model& m, std::size_t i);

// Builds the model of a trace.
Model build(const Trace& t);

// Whether a call is one on a message queue (mq_open, mq_timedsend...).
bool is_queue_call(const Call& c);

// The record text a send or a receive carried ("" when none shows).
std::string record_text(const Call& c);

// The process with that pid, or nullptr.
const Process* find_process(const Model& m, int pid);

// The largest depth and when it was first reached.
Step largest_depth(const Model& m);

}  // namespace trace

#endif
