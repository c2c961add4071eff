// run.json's events laid out on their tracks: each track's slices nested by
// time and written in microseconds such that, added in doubles, each ends
// before the next and inside its parent; then every event in the order of
// its time. Uses nothing of the tool's but nlohmann-json.

#include "output/timeline.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/detail/output/output_adapters.hpp>
#include <nlohmann/detail/output/serializer.hpp>
#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

namespace trace {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// How much of the text write_events holds before it hands it on.
constexpr std::size_t kFlushBytes = std::size_t{4} << 20;

}  // namespace

std::size_t Timeline::slice(int pid, int tid, const std::string& name, const char* cat, std::int64_t from,
                            std::int64_t to, json args) {
    slices_.push_back({pid, tid, name, cat, from, std::max(from, to), std::move(args)});
    return slices_.size() - 1;
}

namespace {

// The array's elements as dump(1) writes them two levels in, appended to
// `out`: nlohmann's own serializer (the one dump() uses), told its indent,
// so that no element's text is made apart and indented again.
class Elements {
public:
    explicit Elements(std::string& out)
        : out_(out), serializer_(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::json::error_handler_t::replace) {}
    void put(const nlohmann::json& e) {
        out_ += first_ ? "\n  " : ",\n  ";
        first_ = false;
        serializer_.dump(e, true, false, 1, 2);
    }
    bool any() const { return !first_; }

private:
    std::string& out_;
    nlohmann::detail::serializer<nlohmann::json> serializer_;
    bool first_ = true;
};

}  // namespace

bool Timeline::write_events(std::string& out, const std::function<bool(const std::string&)>& flush) {
    lay_out();
    Timed timed;
    timed_slices(timed);
    timed_flows(timed);
    timed_counters(timed);
    std::stable_sort(timed.events.begin(), timed.events.end(),
                     [](const Event& a, const Event& b) { return a.ts < b.ts; });
    Elements elements(out);
    bool ok = true;
    const auto put = [&](const json& e) {
        elements.put(e);
        if (flush && out.size() > kFlushBytes) {
            ok = ok && flush(out);
            out.clear();
        }
    };
    out += '[';
    for (const auto& [pid, name] : processes_) {
        if (timed.processes.count(pid) != 0) put(meta("process_name", pid, pid, name));
    }
    for (const auto& [track, name] : threads_) {
        if (timed.tracks.count(track) != 0) put(meta("thread_name", track.first, track.second, name));
    }
    for (const Event& e : timed.events) {
        if (ok) put(event(e));
    }
    out += elements.any() ? "\n ]" : "]";
    return ok;
}

void Timeline::timed_slices(Timed& timed) const {
    for (std::size_t i = 0; i < slices_.size(); ++i) {
        const Slice& s = slices_[i];
        if (!kept(s)) continue;
        timed.events.push_back({s.ts, Kind::slice, i});
        timed.tracks.insert({s.pid, s.tid});
        timed.processes.insert(s.pid);
    }
}

void Timeline::timed_flows(Timed& timed) const {
    for (std::size_t i = 0; i < flows_.size(); ++i) {
        const Slice& a = slices_[flows_[i].from];
        const Slice& b = slices_[flows_[i].to];
        if (!kept(a) || !kept(b)) continue;
        timed.events.push_back({a.ts, Kind::flow_start, i});
        timed.events.push_back({b.ts, Kind::flow_end, i});
    }
}

void Timeline::timed_counters(Timed& timed) const {
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        timed.events.push_back({ts_of(counters_[i].at), Kind::counter, i});
        timed.processes.insert(counters_[i].pid);
    }
}

// One event as its JSON object; a flow's id is its number from 1, in the
// order of flow().
Timeline::json Timeline::event(const Event& e) const {
    switch (e.kind) {
        case Kind::slice: {
            const Slice& s = slices_[e.index];
            json out = {{"ph", "X"}, {"name", s.name}, {"cat", s.cat}, {"pid", s.pid},
                        {"tid", s.tid}, {"ts", s.ts},  {"dur", s.dur}};
            if (!s.args.is_null()) out["args"] = s.args;
            return out;
        }
        case Kind::flow_start: {
            const Flow& f = flows_[e.index];
            const Slice& a = slices_[f.from];
            return {{"ph", "s"}, {"name", f.name}, {"cat", a.cat}, {"id", e.index + 1},
                    {"pid", a.pid}, {"tid", a.tid}, {"ts", a.ts}};
        }
        case Kind::flow_end: {
            const Flow& f = flows_[e.index];
            const Slice& b = slices_[f.to];
            return {{"ph", "f"}, {"bp", "e"}, {"name", f.name}, {"cat", b.cat},
                    {"id", e.index + 1}, {"pid", b.pid}, {"tid", b.tid}, {"ts", b.ts}};
        }
        case Kind::counter: break;
    }
    const Counter& c = counters_[e.index];
    return {{"ph", "C"}, {"name", c.name}, {"cat", "queue"}, {"pid", c.pid},
            {"tid", c.pid}, {"ts", ts_of(c.at)}, {"args", {{c.series, c.value}}}};
}

Timeline::json Timeline::meta(const char* what, int pid, int tid, const std::string& name) {
    return {{"ph", "M"}, {"name", what}, {"cat", "__metadata"}, {"pid", pid}, {"tid", tid},
            {"args", {{"name", name}}}};
}

double Timeline::ts_of(std::int64_t at) const { return static_cast<double>(at - origin_ + kOriginTs) / 1e3; }

// Each track's slices as a tree, then each slice's written start and
// length.
void Timeline::lay_out() {
    std::map<std::pair<int, int>, std::vector<std::size_t>> tracks;
    for (std::size_t i = 0; i < slices_.size(); ++i) tracks[{slices_[i].pid, slices_[i].tid}].push_back(i);
    for (auto& [track, order] : tracks) {
        const std::vector<std::size_t> parent = nest(order);
        place(order, parent);
    }
}

// A track's slices sorted by start, the longer first at one start, and
// each slice's parent (kNone: none), which it is made to end inside.
std::vector<std::size_t> Timeline::nest(std::vector<std::size_t>& order) {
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
    return parent;
}

// Parents first, each slice's written start and length: starting no later
// than its parent's written end, and ending before it and before its next
// sibling's written start, as doubles (shortened by a nanosecond or two
// where they meet).
void Timeline::place(const std::vector<std::size_t>& order, const std::vector<std::size_t>& parent) {
    // Each slice's next sibling (kNone: none), in order: found once, where
    // looking each slice up among its siblings took a track of n slices
    // some n * n / 2 steps.
    std::map<std::size_t, std::size_t> last;  // parent (kNone: top): its latest child so far
    std::map<std::size_t, std::size_t> next;
    for (const std::size_t i : order) {
        const auto [at, first] = last.emplace(parent[i], i);
        if (!first) {
            next[at->second] = i;
            at->second = i;
        }
    }
    // Parents come before their children in `order`.
    for (const std::size_t i : order) {
        const std::size_t up = parent[i];
        const double end_of_parent = up == kNone ? std::numeric_limits<double>::infinity()
                                                 : slices_[up].ts + slices_[up].dur;
        double limit = end_of_parent;
        const auto sibling = next.find(i);
        if (sibling != next.end()) limit = std::min(limit, start_within(sibling->second, end_of_parent));
        Slice& s = slices_[i];
        s.ts = start_within(i, end_of_parent);
        // Strictly before: speedscope, meeting an end and a start at one
        // time, may take the start first.
        std::int64_t length = s.to - s.from;
        if (s.ts + static_cast<double>(length) / 1e3 >= limit) {
            length = std::max<std::int64_t>(0, static_cast<std::int64_t>((limit - s.ts) * 1e3) + 1);
        }
        while (length > 0 && s.ts + static_cast<double>(length) / 1e3 >= limit) --length;
        s.dur = static_cast<double>(length) / 1e3;
    }
}

double Timeline::start_within(std::size_t i, double end_of_parent) const {
    return std::min(ts_of(slices_[i].from), end_of_parent);
}

}  // namespace trace
