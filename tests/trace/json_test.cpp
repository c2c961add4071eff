// The output stage: run.json, the Chrome trace event file
// (output/outputs.h), read as a viewer reads it, in double precision: its
// slices on each track, the depth counter, each record's flow from its send
// to its receive, times counted from the first program's start, and no slice
// a viewer would misdraw, for runs written by hand, recorded by strace and
// kept from the kernel.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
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

#include "base/files.h"
#include "fixtures.h"
#include "made_runs.h"
#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "record/kernel.h"

#ifndef SERVEUR_TRACES
#error "SERVEUR_TRACES must name the directory of the recorded traces"
#endif

namespace {

using namespace fixtures;
using trace::Model;
using trace::Trace;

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

// ---------------------------------------------------------------- runs written by hand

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

// A record that strace saw received before its send began (its stamps are
// taken as it gets round to each process) entered and left the queue at the
// send's start: its two parts get a nanosecond each, and its flow stays,
// from its send to its receive, as every other record's does (a part of no
// length would be left out, and the flow with it).
TEST(Outputs, ARecordSeenReceivedBeforeItsSendKeepsItsFlow) {
    const Trace t = read_text(
        "1 1000.000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1) = 0 <0.0001>\n"
        "2 1000.000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.0001>\n"
        "2 1000.001 mq_timedreceive(3,  <unfinished ...>\n"
        "1 1000.002 mq_timedsend(3, \"A\", 1, 0, NULL) = 0 <0.0001>\n"
        "2 1000.0015 <... mq_timedreceive resumed>\"A\", 1, NULL, NULL) = 1 <0.0005>\n"
        "1 1000.003 mq_timedsend(3, \"B\", 1, 0, NULL) = 0 <0.0001>\n"
        "2 1000.004 mq_timedreceive(3, \"B\", 1, NULL, NULL) = 1 <0.0001>\n");
    const Model m = trace::build(t);
    ASSERT_EQ(m.records.size(), 2U);
    EXPECT_EQ(ms(m, m.records[0].sent_at), 2.0);
    EXPECT_EQ(ms(m, m.records[0].received_at), 2.0);
    const Shown s = shown(trace::chrome_json(t, m, small_about()));
    // (Its end at the receive's shown end, where the pause after it
    // begins: the receive's slice stops a nanosecond short of it.)
    EXPECT_EQ(s.flows,
              (std::map<int, Flow>{{1, {"A", {1, 2000.001, "mq_timedsend A"}, {2, 2000.001, ""}}},
                                   {2, {"B", {1, 3000.001, "mq_timedsend B"}, {2, 4000.001, "mq_timedreceive B"}}}}));
}

// ---------------------------------------------------------------- recorded runs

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

// ---------------------------------------------------------------- many processes and queues

// Three processes on two queues, a pipeline (p1 sends through /q1 to p2,
// which sends through /q2 to p3; p1 started both): a track for each
// process with its life (p1's starts on tracks of their own),
// and for each queue a track of its own, named by it, with its depth as a
// counter of its name and as slices; each record's flow from its sender to
// its receiver, its parts naming its queue; otherData lists the queues.
TEST(Outputs, ChromeTraceOfTwoQueuesAndThreeProcesses) {
    const made::Run r = made::run(3, {4, 3});
    const std::string text = trace::chrome_json(r.t, r.m, made::about(3, 2));
    const Viewed v = view(text);
    EXPECT_EQ(v.faults, "");
    EXPECT_EQ(v.processes, (std::map<int, std::string>{{1, "queue /q1 (kernel)"},
                                                       {2, "queue /q2 (kernel)"},
                                                       {100, "p1"},
                                                       {101, "p2"},
                                                       {102, "p3"}}));
    EXPECT_EQ(v.threads, (std::map<std::pair<int, int>, std::string>{{{1, 1}, "queue depth"},
                                                                     {{2, 2}, "queue depth"},
                                                                     {{100, 100}, "p1"},
                                                                     {{100, 101}, "starts p2"},
                                                                     {{100, 102}, "starts p3"},
                                                                     {{101, 101}, "p2"},
                                                                     {{102, 102}, "p3"}}));
    std::vector<std::string> lives;
    std::map<int, std::vector<std::string>> depth_slices;
    for (const auto& s : v.slices) {
        if (s.cat == "process") lives.push_back(s.name);
        if (s.cat == "queue") depth_slices[s.pid].push_back(s.name);
    }
    EXPECT_EQ(lives, (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_EQ(depth_slices, (std::map<int, std::vector<std::string>>{
                                {1, {"depth 0", "depth 1", "depth 2", "depth 3", "depth 4", "depth 3", "depth 2",
                                     "depth 1", "depth 0"}},
                                {2, {"depth 0", "depth 1", "depth 2", "depth 3", "depth 2", "depth 1", "depth 0"}}}));
    const nlohmann::json doc = nlohmann::json::parse(text);
    std::map<std::string, std::vector<int>> counters;  // "pid name": its values
    std::map<std::pair<int, double>, std::string> queue_of;  // a record part's (pid, ts): its queue
    for (const auto& e : doc.at("traceEvents")) {
        if (e.at("ph") == "C") {
            counters[std::to_string(e.at("pid").get<int>()) + " " + e.at("name").get<std::string>()].push_back(
                e.at("args").at("depth"));
        }
        if (e.at("ph") == "X" && e.at("cat") == "record") {
            queue_of[{e.at("pid"), e.at("ts")}] = e.at("args").value("queue", "");
        }
    }
    EXPECT_EQ(counters, (std::map<std::string, std::vector<int>>{{"1 queue /q1", {0, 1, 2, 3, 4, 3, 2, 1, 0}},
                                                                 {"2 queue /q2", {0, 1, 2, 3, 2, 1, 0}}}));
    std::vector<std::string> flows;
    for (const auto& [id, ends] : v.flows) {
        std::string f = ends.at(0).at("name").get<std::string>() + ":";
        for (const auto& e : ends) {
            f += " " + std::to_string(e.at("pid").get<int>()) + " " + queue_of[{e.at("pid"), e.at("ts")}];
        }
        flows.push_back(f);
    }
    EXPECT_EQ(flows, (std::vector<std::string>{
                         "q1 r0: 100 /q1 101 /q1", "q1 r1: 100 /q1 101 /q1", "q2 r0: 101 /q2 102 /q2",
                         "q1 r2: 100 /q1 101 /q1", "q2 r1: 101 /q2 102 /q2", "q1 r3: 100 /q1 101 /q1",
                         "q2 r2: 101 /q2 102 /q2"}));
    EXPECT_EQ(doc.at("otherData").at("queues"),
              nlohmann::json::parse(R"([{"name": "/q1", "capacity": 5, "records": 4},
                                        {"name": "/q2", "capacity": 4, "records": 3}])"));
}

// run.json leaves nothing out: of twenty processes on ten queues, each
// process's track with its life, each queue's track, every record's flow.
TEST(Outputs, ChromeTraceOfManyProcessesAndQueuesHoldsThemAll) {
    const made::Run r = made::run(20, {5, 1, 4, 1, 3, 9, 2, 6, 1, 2});
    const Viewed v = view(trace::chrome_json(r.t, r.m, made::about(20, 10)));
    EXPECT_EQ(v.faults, "");
    std::set<std::string> lives;
    for (const auto& s : v.slices) {
        if (s.cat == "process") lives.insert(s.name);
    }
    std::set<std::string> named;
    for (const auto& [pid, name] : v.processes) named.insert(name);
    std::set<std::string> want_lives;
    std::set<std::string> want_named;
    for (int k = 1; k <= 20; ++k) want_lives.insert("p" + std::to_string(k));
    want_named = want_lives;
    for (int q = 1; q <= 10; ++q) want_named.insert("queue /q" + std::to_string(q) + " (kernel)");
    EXPECT_EQ(lives, want_lives);
    EXPECT_EQ(named, want_named);
    EXPECT_EQ(v.flows.size(), 34U);
}

}  // namespace

// run.json written into its file as it is made, a few MB at a time, is the
// text chrome_json() makes, byte for byte, whether it fits in one part or
// takes several (of 30,000 records, over 10 MB); a file that exists already
// is refused and left as it was.
TEST(Outputs, ChromeTraceWrittenAsItIsMadeIsTheSameText) {
    char dir[] = "/tmp/chrome-trace.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const int records : {10, 30000}) {
        SCOPED_TRACE(records);
        const made::Run r = made::run(2, {records});
        const trace::About a = made::about(2, 1);
        const std::string path = std::string(dir) + "/run-" + std::to_string(records) + ".json";
        ASSERT_TRUE(trace::write_chrome_json(path, r.t, r.m, a));
        const std::string text = trace::chrome_json(r.t, r.m, a);
        if (records > 10) {
            EXPECT_GT(text.size(), std::size_t{10} << 20);
        }
        EXPECT_EQ(trace::files::read(path), text);
        errno = 0;
        EXPECT_FALSE(trace::write_chrome_json(path, r.t, r.m, a));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(trace::files::read(path), text);
    }
    trace::files::remove_tree(dir);
}
