// run.json: the model of a run as Chrome trace events, for Perfetto,
// DevTools and speedscope. Uses the model only (and nlohmann-json).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"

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

// The queue's own track: a process id that no traced process has.
int queue_track(const Model& m) {
    std::set<int> used;
    for (const Process& p : m.processes) used.insert(p.pid);
    int id = 1;
    while (used.count(id) != 0) ++id;
    return id;
}

// Where the model's origin lies on the file's time axis, in nanoseconds:
// DevTools leaves an event at ts 0 out of the trace's bounds, which would
// move its zero to the next event.
constexpr std::int64_t kOriginTs = 1;

// The events of a trace file, laid out on whole nanoseconds and written in
// microseconds such that a viewer that adds ts and dur in double precision
// sees each slice end before the next one on its thread begins, and before
// its parent ends. Tracks are threads (pid, tid); slices nest by time on
// their track; a flow joins two slices of one category, bound where viewers
// bind them: at the slices' own start, with their category. More kinds of
// slices, flows and counters are more calls of slice(), flow(), counter().
class Timeline {
    struct Slice {
        int pid;
        int tid;
        std::string name;
        const char* cat;
        std::int64_t from;
        std::int64_t to;
        json args;
        double ts = 0;   // as written
        double dur = 0;
    };
    struct Flow {
        std::size_t from;
        std::size_t to;
        std::string name;
    };
    struct Counter {
        int pid;
        std::string name;
        const char* series;
        std::int64_t at;
        int value;
    };

public:
    explicit Timeline(std::int64_t origin) : origin_(origin) {}

    void name_process(int pid, const std::string& name) { processes_[pid] = name; }
    void name_thread(int pid, int tid, const std::string& name) { threads_[{pid, tid}] = name; }

    // A slice from `from` to `to` (nanoseconds, the model's clock); returns
    // its number for flows.
    std::size_t slice(int pid, int tid, const std::string& name, const char* cat, std::int64_t from,
                      std::int64_t to, json args = nullptr) {
        slices_.push_back({pid, tid, name, cat, from, std::max(from, to), std::move(args)});
        return slices_.size() - 1;
    }

    void flow(std::size_t from, std::size_t to, const std::string& name) { flows_.push_back({from, to, name}); }

    void counter(int pid, const std::string& name, const char* series, std::int64_t at, int value) {
        counters_.push_back({pid, name, series, at, value});
    }

    // Every event: the names of the tracks that have any, then the rest in
    // the order of their times (DevTools orders a flow's ends as their
    // slices come in the file).
    json events() {
        lay_out();
        std::vector<std::pair<double, json>> timed;
        std::set<std::pair<int, int>> used;
        std::set<int> used_processes;
        // A slice of no length is left out, with its flows: speedscope
        // loses its way at one, and DevTools draws it a microsecond long.
        const auto kept = [](const Slice& s) { return s.dur > 0; };
        for (const Slice& s : slices_) {
            if (!kept(s)) continue;
            json e = {{"ph", "X"}, {"name", s.name}, {"cat", s.cat}, {"pid", s.pid},
                      {"tid", s.tid}, {"ts", s.ts},  {"dur", s.dur}};
            if (!s.args.is_null()) e["args"] = s.args;
            timed.emplace_back(s.ts, std::move(e));
            used.insert({s.pid, s.tid});
            used_processes.insert(s.pid);
        }
        int id = 0;
        for (const Flow& f : flows_) {
            ++id;
            const Slice& a = slices_[f.from];
            const Slice& b = slices_[f.to];
            if (!kept(a) || !kept(b)) continue;
            timed.emplace_back(a.ts, json{{"ph", "s"}, {"name", f.name}, {"cat", a.cat}, {"id", id},
                                          {"pid", a.pid}, {"tid", a.tid}, {"ts", a.ts}});
            timed.emplace_back(b.ts, json{{"ph", "f"}, {"bp", "e"}, {"name", f.name}, {"cat", b.cat}, {"id", id},
                                          {"pid", b.pid}, {"tid", b.tid}, {"ts", b.ts}});
        }
        for (const Counter& c : counters_) {
            timed.emplace_back(ts_of(c.at), json{{"ph", "C"}, {"name", c.name}, {"cat", "queue"}, {"pid", c.pid},
                                                 {"tid", c.pid}, {"ts", ts_of(c.at)},
                                                 {"args", {{c.series, c.value}}}});
            used_processes.insert(c.pid);
        }
        std::stable_sort(timed.begin(), timed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        json out = json::array();
        for (const auto& [pid, name] : processes_) {
            if (used_processes.count(pid) != 0) out.push_back(meta("process_name", pid, pid, name));
        }
        for (const auto& [track, name] : threads_) {
            if (used.count(track) != 0) out.push_back(meta("thread_name", track.first, track.second, name));
        }
        for (auto& [ts, e] : timed) out.push_back(std::move(e));
        return out;
    }

private:
    static json meta(const char* what, int pid, int tid, const std::string& name) {
        return {{"ph", "M"}, {"name", what}, {"cat", "__metadata"}, {"pid", pid}, {"tid", tid},
                {"args", {{"name", name}}}};
    }

    double ts_of(std::int64_t at) const { return static_cast<double>(at - origin_ + kOriginTs) / 1e3; }

    // Each track's slices as a tree (sorted by start, the longer first at
    // one start), then, parents first, each slice's written start and
    // length: starting no later than its parent's written end, and ending
    // before it and before its next sibling's written start, as doubles
    // (shortened by a nanosecond or two where they meet).
    void lay_out() {
        std::map<std::pair<int, int>, std::vector<std::size_t>> tracks;
        for (std::size_t i = 0; i < slices_.size(); ++i) tracks[{slices_[i].pid, slices_[i].tid}].push_back(i);
        constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
        for (auto& [track, order] : tracks) {
            std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
                const Slice& x = slices_[a];
                const Slice& y = slices_[b];
                return x.from != y.from ? x.from < y.from : x.to > y.to;
            });
            std::vector<std::size_t> parent(slices_.size(), kNone);
            std::vector<std::size_t> stack;
            for (const std::size_t i : order) {
                Slice& s = slices_[i];
                while (!stack.empty() && slices_[stack.back()].to <= s.from && slices_[stack.back()].to < s.to) {
                    stack.pop_back();
                }
                if (!stack.empty()) {
                    parent[i] = stack.back();
                    // A slice ends inside its parent.
                    s.to = std::min(s.to, slices_[stack.back()].to);
                }
                stack.push_back(i);
            }
            std::map<std::size_t, std::vector<std::size_t>> children;  // parent (kNone: top): in order
            for (const std::size_t i : order) children[parent[i]].push_back(i);
            // Parents come before their children in `order`.
            for (const std::size_t i : order) {
                const std::size_t up = parent[i];
                const double end_of_parent = up == kNone ? std::numeric_limits<double>::infinity()
                                                         : slices_[up].ts + slices_[up].dur;
                auto& siblings = children[up];
                const auto at = std::find(siblings.begin(), siblings.end(), i);
                double limit = end_of_parent;
                if (at + 1 != siblings.end()) limit = std::min(limit, start_within(*(at + 1), end_of_parent));
                Slice& s = slices_[i];
                s.ts = start_within(i, end_of_parent);
                // Strictly before: speedscope, meeting an end and a start at
                // one time, may take the start first.
                std::int64_t length = s.to - s.from;
                if (s.ts + static_cast<double>(length) / 1e3 >= limit) {
                    length = std::max<std::int64_t>(0, static_cast<std::int64_t>((limit - s.ts) * 1e3) + 1);
                }
                while (length > 0 && s.ts + static_cast<double>(length) / 1e3 >= limit) --length;
                s.dur = static_cast<double>(length) / 1e3;
            }
        }
    }

    double start_within(std::size_t i, double end_of_parent) const {
        return std::min(ts_of(slices_[i].from), end_of_parent);
    }

    std::int64_t origin_;
    std::map<int, std::string> processes_;
    std::map<std::pair<int, int>, std::string> threads_;
    std::vector<Slice> slices_;
    std::vector<Flow> flows_;
    std::vector<Counter> counters_;
};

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
void kernel_events(const Trace& t, const Model& m, Timeline& tl) {
    for (const Process& p : m.processes) {
        if (p.role == Role::other) continue;
        tl.name_thread(p.pid, state_track(p.pid), "CPU state");
    }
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

std::string chrome_json(const Trace& t, const Model& m, const About& a) {
    Timeline tl(m.origin);
    const int queue = queue_track(m);
    tl.name_process(queue, "queue /serveur (kernel)");
    tl.name_thread(queue, queue, "queue depth");
    for (const Process& p : m.processes) {
        const std::string name = p.program.empty() ? "process " + std::to_string(p.pid) : p.program;
        std::string title = name;
        if (p.role != Role::other) title += " (" + role_name(p.role) + ")";
        tl.name_process(p.pid, title);
        tl.name_thread(p.pid, p.pid, name);
        if (p.role == Role::other) continue;
        tl.slice(p.pid, p.pid, name, "process", p.start, p.end,
                 {{"pid", p.pid},
                  {"ended", p.ended},
                  {"killed", p.ended && p.exit.killed},
                  {"exit", p.exit.killed ? p.exit.signal : std::to_string(p.exit.code)}});
    }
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
    launcher_events(t, m, tl);
    for (const Interval& iv : m.intervals) {
        if (iv.state != State::pausing) continue;
        tl.slice(iv.pid, iv.pid, "pause", "pause", iv.from, iv.to);
    }
    // The depth: a counter (Perfetto draws it) and a track of slices, one
    // per depth held for a while (DevTools and speedscope draw no counter).
    for (std::size_t k = 0; k < m.depth.size(); ++k) {
        const Step& s = m.depth[k];
        // Perfetto names a counter track by the event's name and its
        // argument's: "queue depth".
        tl.counter(queue, "queue", "depth", s.at, s.depth);
        const std::int64_t until = k + 1 < m.depth.size() ? m.depth[k + 1].at : std::max(s.at, m.finish);
        if (until > s.at) tl.slice(queue, queue, "depth " + std::to_string(s.depth), "queue", s.at, until);
    }
    // Each record's arrow, between two slices of its own: in its send, from
    // the call's start to when the record entered the queue; in its
    // receive, from then (or the call's start, when it began later) to the
    // call's end. DevTools draws an arrow from the end of the one to the
    // start of the other: it never runs back in time. Where strace saw the
    // receive end before the send's record entered, the record is taken to
    // have entered halfway through the time both calls were under way.
    if (m.kernel) kernel_events(t, m, tl);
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
        // other's start.)
        const std::size_t in = tl.slice(s.pid, s.pid, r.text + " enters", "record", s.start,
                                        std::max(s.start, entered - 1), {{"record", r.text}});
        const std::size_t out = tl.slice(q.pid, q.pid, r.text + " arrives", "record", std::max(entered, q.start),
                                         receive_end, {{"record", r.text}});
        tl.flow(in, out, r.text);
    }
    json doc = {{"traceEvents", tl.events()},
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
                        // Nanoseconds since the epoch are beyond a double's
                        // whole numbers: a string.
                        {"origin_ns", std::to_string(m.origin)},
                        {"origin_ts_us", static_cast<double>(kOriginTs) / 1e3}}}};
    if (!a.cpus.empty()) doc["otherData"]["cpus"] = a.cpus;
    // Where the records' texts come from, and what the record does not show.
    doc["otherData"]["texts_from"] = t.bytes_read ? "the records' bytes" : "the programs' narration";
    if (!m.capacity_known) doc["otherData"]["capacity"] = nullptr;
    if (m.unpaired > 0) doc["otherData"]["unpaired_receives"] = m.unpaired;
    // Record texts may hold any bytes: invalid UTF-8 is replaced, not fatal.
    return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace trace
