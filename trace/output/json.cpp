// run.json: the model of a run as Chrome trace events, for Perfetto,
// DevTools and speedscope: the processes and their queue calls, the
// launcher's starts and waits, the pauses, each queue's depth, the records'
// arrows and what only the kernel's record shows, laid out on their tracks
// by timeline.h. Uses the model (and nlohmann-json), and the base's file
// helpers to write it as it is made.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/files.h"
#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "output/timeline.h"

namespace trace {

namespace {

using nlohmann::json;

std::string role_name(Role r) {
    switch (r) {
        case Role::producer: return "producer";
        case Role::consumer: return "consumer";
        case Role::launcher: return "launcher";
        case Role::other: break;
    }
    return "";
}

// A queue's track: its name, its process id (one that no traced process
// has), its depth.
struct QueueTrack {
    std::string name;
    int id = 0;
    const std::vector<Step>* depth = nullptr;
};

// Each queue's own track, in the order of Model::queues (the run with no
// queue has the exchange's, empty), on the smallest ids no process has.
std::vector<QueueTrack> queue_tracks(const Model& m) {
    std::vector<QueueTrack> out;
    out.reserve(m.queues.size());
    for (std::size_t k = 0; k < m.queues.size(); ++k) out.push_back({queue_name(m, k), 0, &m.queues[k].depth});
    if (out.empty()) out.push_back({"/serveur", 0, &m.depth});
    std::set<int> used;
    for (const Process& p : m.processes) used.insert(p.pid);
    int id = 1;
    for (QueueTrack& q : out) {
        while (used.count(id) != 0) ++id;
        q.id = id++;
    }
    return out;
}

const char* state_name(CpuState s) {
    switch (s) {
        case CpuState::runnable: return "runnable, waiting for a CPU";
        case CpuState::blocked: return "blocked on the queue";
        case CpuState::asleep: return "asleep in its pause";
        case CpuState::running: break;
    }
    return "running";
}

// A program's CPU states get a track of their own, beside its calls: a
// thread id no process can have (above the kernel's largest pid).
int state_track(int pid) { return pid + 1000000000; }

// What only the kernel's record shows: the programs' CPU states, and each
// wait's end as an arrow between two slices of its own: in the waker's call
// until the wake-up, in the woken call from when it ran again.
void kernel_events(const Trace& t, const Model& m, const std::vector<Placed>& shown, Timeline& tl) {
    for (const Placed& p : shown) tl.name_thread(p.process->pid, state_track(p.process->pid), "CPU state");
    for (const Span& sp : m.spans) {
        std::string name = state_name(sp.state);
        if (sp.state == CpuState::running) name += " on CPU " + std::to_string(sp.cpu);
        tl.slice(sp.pid, state_track(sp.pid), name, "cpu state", sp.from, sp.to);
    }
    for (const WakeUp& u : m.wakeups) {
        if (!u.found || !u.from_call || u.killed) continue;
        const Call& by = t.calls[u.by_call];
        const Call& woken = t.calls[u.call];
        const Process* p = find_process(m, woken.pid);
        const std::string name =
            "wake-up of " + (p != nullptr && !p->program.empty() ? p->program : std::to_string(woken.pid)) + "'s " +
            woken.name;
        const std::int64_t woke = std::min(std::max(u.at, by.start), m.ends[u.by_call]);
        const std::int64_t ran = std::min(std::max(std::max(u.ran ? u.ran_at : u.at, woke), woken.start),
                                          m.ends[u.call]);
        const std::size_t from = tl.slice(by.pid, by.pid, name, "wake-up", by.start, std::max(by.start, woke - 1));
        const std::size_t to = tl.slice(woken.pid, woken.pid, name, "wake-up", ran, m.ends[u.call],
                                        {{"woken_at_us", micros(m, u.at)},
                                         {"wake_to_run_us", u.ran ? static_cast<double>(u.ran_at - u.at) / 1e3 : 0.0}});
        tl.flow(from, to, name);
    }
}

// The launcher's tracks: a slice for each program it started, from the fork
// to the child's exec (the kernel's record), with a flow to the child's
// lifetime, or the child's exec itself (strace traces no fork), each on a
// track of its own (its child's pid) as they overlap; on its own track a
// slice for each of its waits for a child.
void launcher_events(const Trace& t, const Model& m, Timeline& tl) {
    const auto name_of = [&m](int pid) {
        const Process* p = find_process(m, pid);
        return p != nullptr && !p->program.empty() ? p->program : "process " + std::to_string(pid);
    };
    for (const Start& s : m.starts) {
        const Process* child = find_process(m, s.child);
        if (child == nullptr) continue;
        const std::string name = "starts " + name_of(s.child);
        tl.name_thread(s.parent, s.child, name);
        const json args = {{"child", s.child}, {"fork", s.forked ? "recorded" : "not recorded (strace): from the exec"}};
        if (s.forked && child->start > s.at) {
            // (A nanosecond short of the exec: in doubles, its end stays
            // before the child's start.)
            const std::size_t fork = tl.slice(s.parent, s.child, name, "start", s.at, child->start - 1, args);
            const std::size_t life = tl.slice(s.child, s.child, name, "start", child->start, child->end, args);
            tl.flow(fork, life, name);
            continue;
        }
        // strace: the child's exec, as long as strace saw it take.
        std::int64_t exec_end = child->start;
        for (const Call& c : t.calls) {
            if (c.pid == s.child && c.name == "execve" && c.start == child->start) exec_end = c.end;
        }
        tl.slice(s.parent, s.child, name, "start", child->start, exec_end, args);
    }
    for (const ChildWait& w : m.child_waits) {
        const Call& c = t.calls[w.call];
        json args = {{"child", w.child}, {"returned", c.finished}, {"line", c.line}};
        if (c.finished) args["result"] = c.result;
        tl.slice(w.pid, w.pid, "wait4 " + (w.child != 0 ? name_of(w.child) : std::string("a child")), "wait",
                 w.from, w.to, std::move(args));
    }
}
// Each shown process's track (outputs.h: process_tree), with a slice for
// its life; the other processes' tracks are named only.
void process_events(const Model& m, const std::vector<Placed>& shown, Timeline& tl) {
    for (const Process& p : m.processes) {
        const std::string name = p.program.empty() ? "process " + std::to_string(p.pid) : p.program;
        std::string title = name;
        if (p.role != Role::other) title += " (" + role_name(p.role) + ")";
        tl.name_process(p.pid, title);
        tl.name_thread(p.pid, p.pid, name);
    }
    std::set<int> drawn;
    for (const Placed& x : shown) drawn.insert(x.process->pid);
    for (const Process& p : m.processes) {
        if (drawn.count(p.pid) == 0) continue;
        tl.slice(p.pid, p.pid, p.program.empty() ? "process " + std::to_string(p.pid) : p.program, "process", p.start,
                 p.end,
                 {{"pid", p.pid},
                  {"ended", p.ended},
                  {"killed", p.ended && p.exit.killed},
                  {"exit", p.exit.killed ? p.exit.signal : std::to_string(p.exit.code)}});
    }
}

// A slice for each queue call, on its process's track.
void queue_call_events(const Trace& t, const Model& m, Timeline& tl) {
    for (const std::size_t i : m.queue_calls) {
        const Call& c = t.calls[i];
        json args = {{"blocked", m.blocked[i]}, {"returned", c.finished}, {"line", c.line}};
        if (c.finished) args["result"] = c.result;
        if (c.failed) args["error"] = c.error + (c.error_text.empty() ? "" : " (" + c.error_text + ")");
        if (expected_failure(m, i)) {
            args["expected"] = "the queue was made first by the other program; the next open took it as it stands";
        }
        const std::string text = record_text(c);
        if (!text.empty()) args["record"] = text;
        tl.slice(c.pid, c.pid, label(c), "queue call", c.start, m.ends[i], std::move(args));
    }
}

// A slice for each pause between queue calls.
void pause_events(const Model& m, Timeline& tl) {
    for (const Interval& iv : m.intervals) {
        if (iv.state != State::pausing) continue;
        tl.slice(iv.pid, iv.pid, "pause", "pause", iv.from, iv.to);
    }
}

// Each queue's depth: a counter (Perfetto draws it) and a track of slices,
// one per depth held for a while (DevTools and speedscope draw no counter).
// Perfetto names a counter track by the event's name and its argument's:
// "queue depth" for the run's one queue, "queue /jobs depth" of several.
void depth_events(const Model& m, const std::vector<QueueTrack>& queues, Timeline& tl) {
    for (const QueueTrack& q : queues) {
        const std::string counter = queues.size() == 1 ? std::string("queue") : "queue " + q.name;
        tl.name_process(q.id, "queue " + q.name + " (kernel)");
        tl.name_thread(q.id, q.id, "queue depth");
        const std::vector<Step>& depth = *q.depth;
        for (std::size_t k = 0; k < depth.size(); ++k) {
            const Step& s = depth[k];
            tl.counter(q.id, counter, "depth", s.at, s.depth);
            const std::int64_t until = k + 1 < depth.size() ? depth[k + 1].at : std::max(s.at, m.finish);
            if (until > s.at) tl.slice(q.id, q.id, "depth " + std::to_string(s.depth), "queue", s.at, until);
        }
    }
}

// Each record's arrow, between two slices of its own: in its send, from the
// call's start to when the record entered the queue; in its receive, from
// then (or the call's start, when it began later) to the call's end.
// DevTools draws an arrow from the end of the one to the start of the
// other: it never runs back in time. Where strace saw the receive end
// before the send's record entered, the record is taken to have entered
// halfway through the time both calls were under way.
void record_events(const Trace& t, const Model& m, const std::vector<QueueTrack>& queues, Timeline& tl) {
    for (const Record& r : m.records) {
        if (!r.received || r.mismatch) continue;
        const Call& s = t.calls[r.send];
        const Call& q = t.calls[r.receive];
        const std::int64_t send_end = m.ends[r.send];
        const std::int64_t receive_end = m.ends[r.receive];
        std::int64_t entered = std::min(std::max(r.sent_at, s.start), send_end);
        if (entered >= receive_end) {
            const std::int64_t both = std::max(s.start, q.start);
            entered = both + (std::max(both, std::min(send_end, receive_end)) - both) / 2;
        }
        // (A nanosecond short of it: in doubles, its end stays before the
        // other's start.) Each part lasts a nanosecond at least, where strace
        // saw the receive end as the send began: a part of no length would
        // be left out, and the record's flow with it.
        // Of several queues, each record's parts name the queue it went through.
        json args = {{"record", r.text}};
        if (queues.size() > 1 && r.queue < queues.size()) args["queue"] = queues[r.queue].name;
        const std::size_t in = tl.slice(s.pid, s.pid, r.text + " enters", "record", s.start,
                                        std::max(s.start + 1, entered - 1), args);
        const std::int64_t arrived = std::max(entered, q.start);
        const std::size_t out = tl.slice(q.pid, q.pid, r.text + " arrives", "record", arrived,
                                         std::max(receive_end, arrived + 1), args);
        tl.flow(in, out, r.text);
    }
}

// How the run was made and what the record shows of it, beside the events.
json other_data(const Trace& t, const Model& m, const About& a) {
    json other = {{"scenario", a.scenario},
                  {"how", a.how},
                  {"programs", a.programs},
                  {"version", a.version},
                  {"recorder", a.recorder},
                  {"recorder_chosen", a.chosen},
                  {"recorded_by", a.strace},
                  {"strace", m.kernel ? std::string() : a.strace},
                  {"kernel", a.kernel},
                  {"cut_short", a.cut_short},
                  {"capacity", m.capacity},
                  {"corrections", m.corrections},
                  {"lost_events", m.lost},
                  {"out_of_order", m.out_of_order},
                  {"mismatches", m.mismatches},
                  {"wake_ups", m.wakeups.size()},
                  // Nanoseconds since the epoch are beyond a double's
                  // whole numbers: a string.
                  {"origin_ns", std::to_string(m.origin)},
                  {"origin_ts_us", static_cast<double>(kOriginTs) / 1e3}};
    if (!a.cpus.empty()) other["cpus"] = a.cpus;
    if (!a.command.empty()) {
        // A command of the user's own, in place of a scenario.
        other.erase("scenario");
        other.erase("how");
        other.erase("programs");
        other["command"] = a.command;
        other["ran_from"] = a.programs;
    }
    // Where the records' texts come from, and what the record does not show.
    other["texts_from"] = t.bytes_read ? "the records' bytes" : "the programs' narration";
    if (!m.capacity_known) other["capacity"] = nullptr;
    if (m.unpaired > 0) other["unpaired_receives"] = m.unpaired;
    // Of several queues, each: its name, capacity (null: not known), records.
    if (m.queues.size() > 1) {
        json queues = json::array();
        for (std::size_t k = 0; k < m.queues.size(); ++k) {
            const Queue& q = m.queues[k];
            queues.push_back({{"name", queue_name(m, k)},
                              {"capacity", q.capacity_known ? json(q.capacity) : json(nullptr)},
                              {"records", q.records.size()}});
        }
        other["queues"] = queues;
    }
    return other;
}

}  // namespace

double micros(const Model& m, std::int64_t at) { return static_cast<double>(at - m.origin) / 1e3; }

std::string label(const Call& c) {
    if (c.failed) return c.name + " failed: " + c.error;
    const std::string text = record_text(c);
    if ((c.name == "mq_timedsend" || c.name == "mq_timedreceive") && !text.empty()) {
        return c.name + " " + text;
    }
    if (!c.finished) return c.name + " (did not return)";
    return c.name;
}

namespace {

// The document, its events handed to `flush` as they are written where it
// is given (write_events); what is left of it in `text`. False where
// `flush` refused.
bool chrome_text(const Trace& t, const Model& m, const About& a, std::string& text,
                 const std::function<bool(const std::string&)>& flush) {
    Timeline tl(m.origin);
    const std::vector<QueueTrack> queues = queue_tracks(m);
    const std::vector<Placed> shown = process_tree(t, m);
    process_events(m, shown, tl);
    queue_call_events(t, m, tl);
    launcher_events(t, m, tl);
    pause_events(m, tl);
    depth_events(m, queues, tl);
    if (m.kernel) kernel_events(t, m, shown, tl);
    record_events(t, m, queues, tl);
    // The document with its events in place of a stand-in: its keys come in
    // their order, "traceEvents" last, so the text ends with the stand-in's
    // "0\n}". The events are written one at a time (timeline.h).
    // Record texts may hold any bytes: invalid UTF-8 is replaced, not fatal.
    const json doc = {{"traceEvents", 0}, {"displayTimeUnit", "ms"}, {"otherData", other_data(t, m, a)}};
    text = doc.dump(1, ' ', false, json::error_handler_t::replace);
    text.resize(text.size() - std::string("0\n}").size());
    const bool ok = tl.write_events(text, flush);
    text += "\n}\n";
    return ok;
}

}  // namespace

std::string chrome_json(const Trace& t, const Model& m, const About& a) {
    std::string text;
    (void)chrome_text(t, m, a, text, nullptr);
    return text;
}

bool write_chrome_json(const std::string& path, const Trace& t, const Model& m, const About& a) {
    if (!files::write_new(path, "")) return false;
    std::string text;
    const auto flush = [&path](const std::string& part) { return files::append(path, part); };
    return chrome_text(t, m, a, text, flush) && files::append(path, text);
}

}  // namespace trace
