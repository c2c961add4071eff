// run.json's events laid out on their tracks: slices, the flows between
// them and counters, written such that the trace viewers draw them as the
// model has them. Private to run.json (json.cpp, timeline.cpp); uses
// nothing of the tool's but nlohmann-json.
#ifndef TRACE_TIMELINE_H
#define TRACE_TIMELINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace trace {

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
public:
    using json = nlohmann::json;

    explicit Timeline(std::int64_t origin) : origin_(origin) {}

    void name_process(int pid, const std::string& name) { processes_[pid] = name; }
    void name_thread(int pid, int tid, const std::string& name) { threads_[{pid, tid}] = name; }

    // A slice from `from` to `to` (nanoseconds, the model's clock); returns
    // its number for flows.
    std::size_t slice(int pid, int tid, const std::string& name, const char* cat, std::int64_t from,
                      std::int64_t to, json args = nullptr);

    void flow(std::size_t from, std::size_t to, const std::string& name) { flows_.push_back({from, to, name}); }

    void counter(int pid, const std::string& name, const char* series, std::int64_t at, int value) {
        counters_.push_back({pid, name, series, at, value});
    }

    // Every event: the names of the tracks that have any, then the rest in
    // the order of their times (DevTools orders a flow's ends as their
    // slices come in the file). Appended to `out` as the JSON array that
    // json::dump(1) writes one level in (the value of a key of the
    // document), one event at a time: 100,000 records make over a million
    // events, which as one JSON document took some 2 GB.
    // Where `flush` is given, it is handed `out` each time it holds more
    // than a few MB, and `out` is emptied: false from it stops the writing.
    // Returns false where it did.
    bool write_events(std::string& out, const std::function<bool(const std::string&)>& flush = nullptr);

private:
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
    // Which event: a slice, a flow's start or end, a counter, by its number
    // in slices_, flows_ or counters_.
    enum class Kind : unsigned char { slice, flow_start, flow_end, counter };
    struct Event {
        double ts;
        Kind kind;
        std::size_t index;
    };
    // The events, each with its written time, and the tracks (pid, tid) and
    // processes they are on.
    struct Timed {
        std::vector<Event> events;
        std::set<std::pair<int, int>> tracks;
        std::set<int> processes;
    };

    // A slice of no length is left out, with its flows: speedscope loses
    // its way at one, and DevTools draws it a microsecond long.
    static bool kept(const Slice& s) { return s.dur > 0; }
    static json meta(const char* what, int pid, int tid, const std::string& name);
    double ts_of(std::int64_t at) const;
    void lay_out();
    std::vector<std::size_t> nest(std::vector<std::size_t>& order);
    void place(const std::vector<std::size_t>& order, const std::vector<std::size_t>& parent);
    double start_within(std::size_t i, double end_of_parent) const;
    void timed_slices(Timed& timed) const;
    void timed_flows(Timed& timed) const;
    void timed_counters(Timed& timed) const;
    json event(const Event& e) const;

    std::int64_t origin_;
    std::map<int, std::string> processes_;
    std::map<std::pair<int, int>, std::string> threads_;
    std::vector<Slice> slices_;
    std::vector<Flow> flows_;
    std::vector<Counter> counters_;
};

}  // namespace trace

#endif
