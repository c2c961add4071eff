/*
 * Turns a recorded run and the model built from it into one JSON text of trace events, the format
 * Chrome's trace viewer reads. Metadata events name the tracks, slices show process lives, queue
 * calls and pauses, a counter shows the queue's depth, and flows join each matched send to its
 * receive. A kernel record adds CPU states and wake-ups. The model refers to calls by their index
 * in the trace, so both arguments must come from the same run. Timestamps pass through micros(),
 * which counts from the model's origin.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model.h"
#include "outputs.h"
#include "events.h"

namespace trace {

namespace {

using nlohmann::json;

// Gives "" for Role::other; chrome_json() tests for that role first, so no title ends in empty
// parentheses.
std::string role_name(Role r) {
    switch (r) {
        case Role::producer: return "producer";
        case Role::consumer: return "consumer";
        case Role::launcher: return "launcher";
        case Role::other: break;
    }
    return "";
}


// The queue's own track: a process id that no traced process has.
int queue_track(const Model& m) {
    std::set<int> used;
    for (const Process& p : m.processes) used.insert(p.pid);
    // The lowest free id from 1 up: with pids 1, 2 and 7 traced, the queue gets 3.
    int id = 1;
    while (used.count(id) != 0) ++id;
    return id;
}

// An "M" event draws nothing: it names a track. The thread id equals the pid, as in slice(), so
// the name lands on the track that holds the process's slices.
json meta(const char* what, int pid, const std::string& name) {
    return {{"ph", "M"}, {"name", what}, {"pid", pid}, {"tid", pid}, {"args", {{"name", name}}}};
}

// Times come in nanoseconds and go out in microseconds: with an origin of 1000000, a slice from
// 1002500 to 1004000 has ts 2.5 and dur 1.5. An end before its start gives a duration of 0, not a
// negative one.
json slice(const Model& m, const std::string& name, const char* cat, int pid, std::int64_t from,
           std::int64_t to) {
    return {{"ph", "X"},
            {"name", name},
            {"cat", cat},
            {"pid", pid},
            {"tid", pid},
            {"ts", micros(m, from)},
            {"dur", static_cast<double>(std::max<std::int64_t>(to - from, 0)) / 1e3}};
}

// A flow end must lie inside the slice it binds to.
std::int64_t within(std::int64_t at, std::int64_t from, std::int64_t to) {
    // For a slice from 50 to 100, a time of 120 becomes 100 and one of 30 becomes 50. Where the
    // end precedes the start, the result is the start, which agrees with slice()'s zero duration.
    return std::min(std::max(at, from), std::max(from, to));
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
// wait's end as a flow from the waker's call to the woken one.
void kernel_events(const Trace& t, const Model& m, json& events) {
    for (const Process& p : m.processes) {
        if (p.role == Role::other) continue;
        events.push_back({{"ph", "M"}, {"name", "thread_name"}, {"pid", p.pid}, {"tid", state_track(p.pid)},
                          {"args", {{"name", "CPU state"}}}});
    }
    for (const Span& sp : m.spans) {
        std::string name = state_name(sp.state);
        if (sp.state == CpuState::running) name += " on CPU " + std::to_string(sp.cpu);
        json e = slice(m, name, "cpu state", sp.pid, sp.from, sp.to);
        // slice() set the thread id to the pid; left so, the states would overlap the process's
        // calls on one track.
        e["tid"] = state_track(sp.pid);
        events.push_back(e);
    }
    // Ids of their own: the records' flows count from 1.
    int id = 1000000;
    for (const WakeUp& u : m.wakeups) {
        // Counted before the test below, so an id gives the wake-up's place in the model: if the
        // second is skipped, the third still has 1000003.
        ++id;
        // An arrow needs a call at both ends, so by_call serves as an index only past this test.
        if (!u.found || !u.from_call || u.killed) continue;
        const Call& by = t.calls[u.by_call];
        const Call& woken = t.calls[u.call];
        const Process* p = find_process(m, woken.pid);
        const std::string name =
            "wake-up of " + (p != nullptr && !p->program.empty() ? p->program : std::to_string(woken.pid)) + "'s " +
            woken.name;
        const json out = {{"ph", "s"}, {"name", name}, {"cat", "wake-up"}, {"id", id}, {"pid", by.pid}, {"tid", by.pid},
                    {"ts", micros(m, within(u.at, by.start, m.ends[u.by_call]))}};
        // "bp" set to "e" binds the arrow's end to the slice around it; by default the format
        // binds it to the next slice to begin. The arrow ends when the woken process ran, or at
        // the wake-up if it was not seen to run; wake_to_run_us is then 0, which does not mean an
        // instant start.
        const json in = {{"ph", "f"}, {"bp", "e"}, {"name", name}, {"cat", "wake-up"}, {"id", id}, {"pid", woken.pid},
                   {"tid", woken.pid},
                   {"ts", micros(m, within(u.ran ? u.ran_at : u.at, woken.start, m.ends[u.call]))},
                   {"args", {{"woken_at_us", micros(m, u.at)},
                             {"wake_to_run_us", u.ran ? static_cast<double>(u.ran_at - u.at) / 1e3 : 0.0}}}};
        events.push_back(out);
        events.push_back(in);
    }
}

}  // namespace

// A time before the origin comes out negative.
double micros(const Model& m, std::int64_t at) { return static_cast<double>(at - m.origin) / 1e3; }

// The order of the tests matters: a failed call shows its error even when its record is known, and
// a send that did not return but whose text is known shows the text. The slice's "returned"
// argument still tells that case apart.
std::string label(const Call& c) {
    if (c.failed) return c.name + " failed: " + c.error;
    const std::string text = record_text(c);
    if ((c.name == "mq_timedsend" || c.name == "mq_timedreceive") && !text.empty()) {
        return c.name + " " + text;
    }
    if (!c.finished) return c.name + " (did not return)";
    return c.name;
}

std::string chrome_json(const Trace& t, const Model& m, const About& a) {
    json events = json::array();
    const int queue = queue_track(m);
    events.push_back(meta("process_name", queue, "queue /serveur (kernel)"));
    for (const Process& p : m.processes) {
        const std::string name = p.program.empty() ? "process " + std::to_string(p.pid) : p.program;
        std::string title = name;
        if (p.role != Role::other) title += " (" + role_name(p.role) + ")";
        events.push_back(meta("process_name", p.pid, title));
        events.push_back(meta("thread_name", p.pid, name));
        // Other processes keep their names but get no life slice.
        if (p.role == Role::other) continue;
        json life = slice(m, name, "process", p.pid, p.start, p.end);
        life["args"] = {{"pid", p.pid},
                        {"ended", p.ended},
                        {"killed", p.ended && p.exit.killed},
                        {"exit", p.exit.killed ? p.exit.signal : std::to_string(p.exit.code)}};
        events.push_back(life);
    }
    // These are indexes into t.calls; m.ends and m.blocked are indexed the same way.
    for (const std::size_t i : m.queue_calls) {
        const Call& c = t.calls[i];
        json e = slice(m, label(c), "queue call", c.pid, c.start, m.ends[i]);
        json args = {{"blocked", m.blocked[i]}, {"returned", c.finished}, {"line", c.line}};
        // Left out for a call that did not return, so that a default value is not taken for a
        // result.
        if (c.finished) args["result"] = c.result;
        if (c.failed) args["error"] = c.error + (c.error_text.empty() ? "" : " (" + c.error_text + ")");
        const std::string text = record_text(c);
        if (!text.empty()) args["record"] = text;
        e["args"] = args;
        events.push_back(e);
    }
    for (const Interval& iv : m.intervals) {
        if (iv.state != State::pausing) continue;
        events.push_back(slice(m, "pause", "pause", iv.pid, iv.from, iv.to));
    }
    for (const Step& s : m.depth) {
        events.push_back({{"ph", "C"},
                          {"name", "queue depth"},
                          {"pid", queue},
                          {"tid", queue},
                          {"ts", micros(m, s.at)},
                          {"args", {{"depth", s.depth}}}});
    }
    if (m.kernel) kernel_events(t, m, events);
    int id = 0;
    for (const Record& r : m.records) {
        // Counted for skipped records too, so an id is the record's place in the model, from 1.
        // The wake-ups' ids start at 1000001 to stay apart.
        ++id;
        if (!r.received || r.mismatch) continue;
        const Call& s = t.calls[r.send];
        const Call& q = t.calls[r.receive];
        const json common = {{"name", r.text}, {"cat", "record"}, {"id", id}};
        json out = common;
        out["ph"] = "s";
        out["pid"] = s.pid;
        out["tid"] = s.pid;
        // The model's sending time may fall outside the call's slice; clamped, the arrow still
        // starts on it.
        out["ts"] = micros(m, within(r.sent_at, s.start, m.ends[r.send]));
        json in = common;
        in["ph"] = "f";
        in["bp"] = "e";
        in["pid"] = q.pid;
        in["tid"] = q.pid;
        in["ts"] = micros(m, within(r.received_at, q.start, m.ends[r.receive]));
        events.push_back(out);
        events.push_back(in);
    }
    json doc = {{"traceEvents", events},
                {"displayTimeUnit", "ms"},
                {"otherData",
                 {{"scenario", a.scenario},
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
                  {"origin_ns", m.origin}}}};
    // The key is absent, not empty, when no CPUs were given.
    if (!a.cpus.empty()) doc["otherData"]["cpus"] = a.cpus;
    // Record texts may hold any bytes: invalid UTF-8 is replaced, not fatal.
    return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace trace
