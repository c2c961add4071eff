// Runs made straight as models (see made_runs.h).
#include "made_runs.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"

namespace made {

namespace {

using trace::Call;
using trace::Model;

// Times here are nanoseconds, so this is 1000 s. The LL makes the whole product 64-bit; in plain
// int it would overflow.
constexpr std::int64_t kOrigin = 1000LL * 1000 * 1000 * 1000;
constexpr std::int64_t kUs = 1000;

// The end is worked out from a length, and the call counts as finished, so no call made here is
// cut short.
Call call(int pid, const char* name, std::int64_t at, std::int64_t length) {
    Call c;
    c.pid = pid;
    c.name = name;
    c.start = at;
    c.end = at + length;
    c.finished = true;
    return c;
}

// Going from the last process to the first is what gives Model::processes its reversed order. Each
// process's parent follows from its index: for k = 4, pid 104 starts 400 us after the origin and
// its parent is 100 + 3 / 2 = 101. The first process has parent 0 and no entry in the starts.
void add_processes(Run& r, int processes, std::int64_t finish) {
    for (int k = processes - 1; k >= 0; --k) {
        trace::Process p;
        p.pid = 100 + k;
        p.program = "p" + std::to_string(k + 1);
        p.start = kOrigin + static_cast<std::int64_t>(k) * 100 * kUs;
        p.end = finish;
        p.ended = true;
        p.exit.pid = p.pid;
        p.exit.at = finish;
        p.parent = k == 0 ? 0 : 100 + (k - 1) / 2;
        r.m.processes.push_back(p);
        Call exec = call(p.pid, "execve", p.start, 10 * kUs);
        exec.program = p.program;
        r.t.calls.push_back(exec);
        r.t.exits.push_back(p.exit);
        if (k > 0) r.m.starts.push_back({p.parent, p.pid, p.start, false});
    }
    // The starts were collected from the last process back, so turning them round puts them in
    // order of time.
    std::reverse(r.m.starts.begin(), r.m.starts.end());
}

// Queue q's open, sends and receives, as calls; its records and depth.
void add_queue(Run& r, int processes, std::size_t q, int records) {
    // The processes are taken in a ring: with three of them, queue 2 goes from pid 102 to pid 100.
    const int from = 100 + static_cast<int>(q) % processes;
    const int to = 100 + static_cast<int>(q + 1) % processes;
    const std::int64_t base = kOrigin + 1000 * kUs + 300 * kUs * static_cast<std::int64_t>(q);
    trace::Queue queue;
    queue.name = "q" + std::to_string(q + 1);
    // All of a queue's sends end before its first receive begins, so the depth peaks at `records`.
    // The one place to spare means the queue is never full and no send has to wait.
    queue.capacity = records + 1;
    queue.capacity_known = true;
    queue.message_size = 64;
    queue.made = true;
    Call open = call(from, "mq_open", base - 100 * kUs, 10 * kUs);
    open.queue = queue.name;
    open.creates = true;
    open.capacity = queue.capacity;
    r.t.calls.push_back(open);
    std::vector<std::pair<std::int64_t, int>> moves;
    for (int j = 0; j < records; ++j) {
        trace::Record rec;
        rec.text = queue.name + " r" + std::to_string(j);
        Call send = call(from, "mq_timedsend", base + 200 * kUs * j, 50 * kUs);
        // Each receive begins 200 us * records + 500 us after its own send: with three records,
        // 1100 us.
        Call receive = call(to, "mq_timedreceive", base + 200 * kUs * (records + j) + 500 * kUs, 50 * kUs);
        send.has_record = receive.has_record = true;
        send.record = receive.record = rec.text;
        rec.received = rec.entered = true;
        rec.sent_at = send.end;
        rec.received_at = receive.end;
        rec.queue = q;
        // (Indices into the calls are set once they are in order.)
        rec.send = r.t.calls.size();
        r.t.calls.push_back(send);
        // The size is read again after the send went in, so this is the receive's own place. Both
        // places hold only until in_order sorts the calls.
        rec.receive = r.t.calls.size();
        r.t.calls.push_back(receive);
        moves.emplace_back(rec.sent_at, 1);
        moves.emplace_back(rec.received_at, -1);
        queue.records.push_back(r.m.records.size());
        r.m.records.push_back(rec);
    }
    // Each move is a time and a change of depth, so sorting puts them in order of time and the
    // running sum below gives the depth: two records give 0, 1, 2, 1, 0.
    std::sort(moves.begin(), moves.end());
    queue.depth.push_back({kOrigin, 0});
    for (const auto& [at, by] : moves) queue.depth.push_back({at, queue.depth.back().depth + by});
    r.m.queues.push_back(queue);
}

// The calls in the order they began, and every index into them moved
// with them.
void in_order(Run& r) {
    std::vector<std::size_t> order(r.t.calls.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&r](std::size_t a, std::size_t b) { return r.t.calls[a].start < r.t.calls[b].start; });
    // `order` gives the old place of each new one, and `moved` is its inverse. Starts of 30, 10
    // and 20 give order {1, 2, 0} and moved {2, 0, 1}, so a record that pointed at call 0 now
    // points at call 2.
    std::vector<std::size_t> moved(order.size());
    std::vector<Call> calls;
    for (std::size_t k = 0; k < order.size(); ++k) {
        moved[order[k]] = k;
        calls.push_back(r.t.calls[order[k]]);
    }
    r.t.calls = calls;
    for (trace::Record& rec : r.m.records) {
        rec.send = moved[rec.send];
        rec.receive = moved[rec.receive];
    }
}

}  // namespace

Run run(int processes, const std::vector<int>& records) {
    Run r;
    r.t.recorder = trace::RecordedBy::strace;
    r.t.bytes_read = true;
    // The bound for a queue lies 150 us after its last receive ends, and the finish 1 ms after the
    // largest bound, so every process outlives the calls. Without queues the bound comes from the
    // processes' starts.
    std::int64_t last = kOrigin + 100 * kUs * processes;
    for (std::size_t q = 0; q < records.size(); ++q) {
        last = std::max(last, kOrigin + 1000 * kUs + 300 * kUs * static_cast<std::int64_t>(q) +
                                  200 * kUs * 2 * records[q] + 500 * kUs);
    }
    const std::int64_t finish = last + 1000 * kUs;
    add_processes(r, processes, finish);
    for (std::size_t q = 0; q < records.size(); ++q) add_queue(r, processes, q, records[q]);
    // Every other process opens a queue, 20 us after its start.
    for (int k = static_cast<int>(records.size()) + 1; k < processes && !records.empty(); ++k) {
        // With two queues and five processes, pid 103 opens q2 and pid 104 opens q1. The loop's
        // test for empty `records` keeps the remainder from dividing by zero.
        Call open = call(100 + k, "mq_open", kOrigin + static_cast<std::int64_t>(k) * 100 * kUs + 20 * kUs, 10 * kUs);
        open.queue = "q" + std::to_string(k % static_cast<int>(records.size()) + 1);
        r.t.calls.push_back(open);
    }
    // This must come before the vectors below are filled, since they are indexed by a call's
    // place.
    in_order(r);
    Model& m = r.m;
    m.origin = kOrigin;
    m.finish = finish;
    m.queue_of.assign(r.t.calls.size(), -1);
    for (std::size_t i = 0; i < r.t.calls.size(); ++i) {
        const Call& c = r.t.calls[i];
        m.ends.push_back(c.end);
        if (c.name == "execve") continue;
        m.queue_calls.push_back(i);
        // Both texts begin with the queue's name. "q2" has no space, so all after the q is taken;
        // "q2 r0" gives "2 ", where stoi stops at the space. Either way the index is 1.
        const std::string& text = c.name == "mq_open" ? c.queue : c.record;
        m.queue_of[i] = std::stoi(text.substr(1, text.find(' '))) - 1;
    }
    m.blocked.assign(r.t.calls.size(), false);
    m.expected.assign(r.t.calls.size(), false);
    // Queues overlap in time, so their records interleave. Record 3 of queue 0 and record 0 of
    // queue 2 are sent at the same instant, and the stable sort keeps the lower queue first.
    std::stable_sort(m.records.begin(), m.records.end(),
                     [](const trace::Record& a, const trace::Record& b) { return a.sent_at < b.sent_at; });
    // The sort moved the records, so the places add_queue noted no longer hold and are collected
    // anew.
    for (trace::Queue& q : m.queues) q.records.clear();
    for (std::size_t k = 0; k < m.records.size(); ++k) m.queues[m.records[k].queue].records.push_back(k);
    // The one-queue fields are the first queue's.
    if (!m.queues.empty()) {
        m.capacity = m.queues[0].capacity;
        m.capacity_known = true;
        m.queue_made = true;
        m.message_size = m.queues[0].message_size;
        m.depth = m.queues[0].depth;
    }
    return r;
}

// The recorder named here has to agree with the one `run` sets in the trace.
trace::About about(int processes, std::size_t queues) {
    trace::About a;
    a.scenario = "made-" + std::to_string(processes) + "-processes-" + std::to_string(queues) + "-queues";
    a.how = std::to_string(processes) + " processes on " + std::to_string(queues) + " queues, made by hand";
    a.recorder = "strace";
    return a;
}

}  // namespace made
