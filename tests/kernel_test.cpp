// The kernel recorder's reader on records of real runs, kept with the event
// formats they were read with, and the model of a kernel-recorded run on
// small event lists written by hand whose answer is known.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <fstream>
#include <ios>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model/events.h"
#include "record/kernel.h"
#include "model/model.h"
#include "output/outputs.h"
#include "sandbox.h"

#ifndef SERVEUR_TRACES
#error "SERVEUR_TRACES must name the directory of the recorded traces"
#endif

namespace {

using trace::Call;
using trace::CpuState;
using trace::Model;
using trace::Trace;
using sandbox::read_all;

trace::About kernel_about(const std::string& scenario, const std::string& how) {
    trace::About a;
    a.scenario = scenario;
    a.how = how;
    a.programs = "/usr/bin";
    a.version = "serveur 1.0.0";
    a.recorder = "the kernel";
    a.chosen = "asked for";
    a.strace = "the kernel's tracepoints";
    a.kernel = "Linux 6.18.0";
    return a;
}

// ---------------------------------------------------------------- records of real runs

struct Recorded {
    const char* dir;              // under tests/traces
    trace::Role waits;            // the program whose calls slept
    const char* woken_from;       // the other's call that woke them
    std::size_t blocked;          // calls that slept on the queue
    int largest;                  // the queue's largest depth
    bool bytes;                   // the sends carry their records' bytes (Linux 7)
    bool attributes;              // the creating opens' attributes were read
};

void PrintTo(const Recorded& r, std::ostream* os) { *os << r.dir; }

class KernelRecord : public testing::TestWithParam<Recorded> {};

TEST_P(KernelRecord, ReadsTheRunAsItHappened) {
    const Recorded& c = GetParam();
    const std::string dir = std::string(SERVEUR_TRACES) + "/" + c.dir;
    Trace t;
    std::string text;
    const std::string why = trace::kernel::read(dir, read_all(dir + "/run.out"), t, text);
    if (!trace::kernel::built()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    EXPECT_EQ(t.lost, 0);
    EXPECT_TRUE(t.unread.empty());
    EXPECT_EQ(t.bytes_read, c.bytes);
    EXPECT_EQ(t.attributes_read, c.attributes);
    // The capacity as the creating open asked, else as the producer's send
    // asleep on the full queue shows, else not known.
    const Model m = trace::build(t);
    EXPECT_TRUE(m.kernel);
    EXPECT_EQ(m.capacity_known, c.attributes || c.waits == trace::Role::producer);
    EXPECT_EQ(m.capacity, m.capacity_known ? 10 : 0);
    EXPECT_EQ(m.message_size, c.attributes ? 500 : 0);
    EXPECT_EQ(m.capacity_seen_full, !c.attributes && c.waits == trace::Role::producer);
    EXPECT_TRUE(m.queue_made);
    // Each send's record as it carries it, or as the producer told it, and
    // the consumer's telling of each receive, all agree.
    std::size_t sends = 0;
    for (const Call& call : t.calls) {
        if (call.name != "mq_timedsend") continue;
        EXPECT_TRUE(call.has_record && call.has_told) << call.line;
        EXPECT_EQ(call.record, "Automobile " + std::to_string(sends)) << call.line;
        EXPECT_EQ(call.told, call.record) << call.line;
        EXPECT_FALSE(call.record_cut) << call.line;
        ++sends;
    }
    EXPECT_EQ(sends, 20U);

    // Twenty records, matched first in, first out, with the programs' own
    // texts, which agree.
    ASSERT_EQ(m.records.size(), 20U);
    for (std::size_t k = 0; k < m.records.size(); ++k) {
        const trace::Record& r = m.records[k];
        EXPECT_EQ(r.text, "Automobile " + std::to_string(k));
        EXPECT_TRUE(r.entered && r.received && !r.mismatch) << r.text;
        EXPECT_LE(r.sent_at, r.received_at) << r.text;
        EXPECT_LE(t.calls[r.send].start, r.sent_at) << r.text;
    }
    EXPECT_EQ(m.mismatches, 0);
    EXPECT_EQ(m.unmatched, 0);
    EXPECT_EQ(m.corrections, 0);
    EXPECT_EQ(m.out_of_order, 0);
    EXPECT_EQ(trace::largest_depth(m).depth, c.largest);

    // A wake-up for every call that slept, from inside the other program's
    // queue call, and the woken ran again after it.
    ASSERT_EQ(m.wakeups.size(), c.blocked);
    for (const trace::WakeUp& u : m.wakeups) {
        const Call& woken = t.calls[u.call];
        ASSERT_TRUE(u.found) << woken.line;
        ASSERT_TRUE(u.from_call) << woken.line;
        EXPECT_TRUE(m.blocked[u.call]) << woken.line;
        EXPECT_FALSE(u.killed) << woken.line;
        EXPECT_EQ(trace::find_process(m, woken.pid)->role, c.waits);
        EXPECT_EQ(woken.name, c.waits == trace::Role::producer ? "mq_timedsend" : "mq_timedreceive");
        // The waker is the other program, inside its own call then.
        const Call& waker = t.calls[u.by_call];
        EXPECT_EQ(waker.name, c.woken_from);
        EXPECT_EQ(waker.pid, u.by) << woken.line;
        EXPECT_NE(trace::find_process(m, u.by)->role, c.waits);
        EXPECT_LE(waker.start, u.at) << woken.line;
        EXPECT_LE(u.at, waker.end) << woken.line;
        EXPECT_TRUE(u.ran);
        EXPECT_LE(u.at, u.ran_at);
        EXPECT_GE(u.at, woken.start);
        EXPECT_LE(u.at, woken.end);
        // It ran again on the CPU the wake-up names, in a span of its own
        // that starts then; runnable from the wake until then.
        std::size_t ran = 0;
        for (const trace::Span& sp : m.spans) {
            if (sp.pid != woken.pid || sp.from != u.ran_at) continue;
            ++ran;
            EXPECT_EQ(static_cast<int>(sp.state), static_cast<int>(CpuState::running)) << woken.line;
            EXPECT_EQ(sp.cpu, u.cpu) << woken.line;
        }
        EXPECT_EQ(ran, 1U) << woken.line;
    }
    // Each call that slept is one wait of its program, from its start to
    // its end, and no other call waited.
    std::size_t waits = 0;
    for (const trace::Interval& iv : m.intervals) {
        if (iv.state == trace::State::pausing) continue;
        ++waits;
        EXPECT_EQ(trace::find_process(m, iv.pid)->role, c.waits);
        EXPECT_EQ(iv.state, c.waits == trace::Role::producer ? trace::State::blocked_send
                                                             : trace::State::blocked_receive);
    }
    EXPECT_EQ(waits, c.blocked);

    // run.events: one line per event, in time order: the time in ns, the
    // CPU, the pid, the program, the event and its fields.
    std::istringstream lines(text);
    std::string line;
    std::size_t n = 0;
    long long last = 0;
    while (std::getline(lines, line)) {
        ++n;
        std::istringstream words(line);
        long long at = 0;
        int cpu = -1;
        int pid = -1;
        std::string program;
        std::string event;
        ASSERT_TRUE(words >> at >> cpu >> pid >> program >> event) << line;
        EXPECT_GE(at, last) << line;
        EXPECT_GE(cpu, 0) << line;
        EXPECT_EQ(event.back(), ':') << line;
        EXPECT_EQ(line.find("[FAILED TO PARSE]"), std::string::npos) << line;
        last = at;
    }
    EXPECT_EQ(n, t.lines);
    // The calls' lines are where their entries are.
    for (const Call& call : t.calls) {
        if (call.name != "mq_timedsend") continue;
        std::istringstream again(text);
        for (std::size_t k = 0; k < call.line; ++k) std::getline(again, line);
        EXPECT_NE(line.find(" sys_enter_mq_timedsend: "), std::string::npos) << line;
        // Where the record's bytes are carried, they are written as text.
        if (c.bytes) {
            EXPECT_NE(line.find(" __u_msg_ptr_val=\"" + call.record + "\""), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KernelRecord,
    testing::Values(
        Recorded{"kernel-6.18-launcher", trace::Role::consumer, "mq_timedsend", 1, 3, false, false},
        Recorded{"kernel-6.18-producer-first", trace::Role::producer, "mq_timedreceive", 8, 10, false, false},
        Recorded{"kernel-6.18-consumer-first", trace::Role::consumer, "mq_timedsend", 11, 1, false, false},
        Recorded{"kernel-7.3-launcher", trace::Role::consumer, "mq_timedsend", 9, 1, true, false},
        Recorded{"kernel-7.3-producer-first", trace::Role::producer, "mq_timedreceive", 1, 10, true, false},
        Recorded{"kernel-7.3-consumer-first", trace::Role::consumer, "mq_timedsend", 1, 4, true, false},
        // With the creating opens' attributes, as a probe on mq_open
        // (here a uprobe on the C library's) wrote them just before each
        // open's entry.
        Recorded{"kernel-7.3-producer-first-attributes", trace::Role::producer, "mq_timedreceive", 1, 10, true,
                 true}),
    [](const testing::TestParamInfo<Recorded>& i) {
        std::string n = i.param.dir + 7;
        for (char& ch : n) {
            if (ch == '-' || ch == '.') ch = '_';
        }
        return n;
    });

// The whole summary of kept runs. Consumer-first on Linux 6.18: Tolvisse
// waits for Fervane's start, then for each record, and every wait ends from
// inside a send; one wake comes as Tolvisse is being switched out; its
// record shows no opens' attributes, and no send waited, so the capacity is
// not known. Producer-first on Linux 7.3: the sends' own bytes, and the
// capacity as the send asleep on the full queue shows it, or as the
// creating open asked it where the record has the opens' attributes.
struct Summarised {
    const char* dir;
    const char* scenario;
    const char* how;
    const char* kernel;
};

void PrintTo(const Summarised& s, std::ostream* os) { *os << s.dir; }

class KernelSummary : public testing::TestWithParam<Summarised> {};

TEST_P(KernelSummary, IsWholeAsKept) {
    const Summarised& c = GetParam();
    const std::string dir = std::string(SERVEUR_TRACES) + "/" + c.dir;
    Trace t;
    std::string text;
    const std::string why = trace::kernel::read(dir, read_all(dir + "/run.out"), t, text);
    if (!trace::kernel::built()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const Model m = trace::build(t);
    trace::About a = kernel_about(c.scenario, c.how);
    a.kernel = c.kernel;
    EXPECT_EQ(trace::summary(t, m, a), read_all(dir + ".summary"));
    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(t, m, a));
    EXPECT_EQ(doc["otherData"]["texts_from"], t.bytes_read ? "the records' bytes" : "the programs' narration");
    EXPECT_EQ(doc["otherData"]["texts_from"] == "the records' bytes", std::string(c.kernel) == "Linux 7.3.0");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KernelSummary,
    testing::Values(Summarised{"kernel-6.18-consumer-first", "consumer-first",
                               "Tolvisse alone, Fervane started 50 ms later", "Linux 6.18.0"},
                    Summarised{"kernel-7.3-producer-first", "producer-first",
                               "Fervane alone, Tolvisse started 50 ms later", "Linux 7.3.0"},
                    Summarised{"kernel-7.3-producer-first-attributes", "producer-first",
                               "Fervane alone, Tolvisse started 50 ms later", "Linux 7.3.0"}),
    [](const testing::TestParamInfo<Summarised>& i) {
        std::string n = i.param.dir + 7;
        for (char& ch : n) {
            if (ch == '-' || ch == '.') ch = '_';
        }
        return n;
    });

// libtraceevent 1.7 cannot read the print format of Linux 7's send, whose
// bytes it prints with __print_dynamic_array: the event is written field by
// field, numbers signed in decimal, others in hexadecimal, the bytes as text.
TEST(KernelRecord, AnEventItsLibraryCannotPrintIsWrittenFieldByField) {
    const std::string dir = std::string(SERVEUR_TRACES) + "/kernel-7.3-producer-first-attributes";
    Trace t;
    std::string text;
    const std::string why = trace::kernel::read(dir, read_all(dir + "/run.out"), t, text);
    if (!trace::kernel::built()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const std::string first =
        "\n1395013374226 7 23554 Fervane sys_enter_mq_open: u_name: 0x7fffd263ca91 \"serveur\", oflag: 0x000000c2, "
        "mode: 0x000001b6, u_attr: 0x7fffd263cac0\n"
        "1395013405984 7 23554 Fervane sys_exit_mq_open: 0x3\n"
        "1395013457761 7 23554 Fervane sys_enter_mq_timedsend: __syscall_nr=242 mqdes=0x3 u_msg_ptr=0x7fffd263cb00 "
        "msg_len=0x1f4 msg_prio=0x0 u_abs_timeout=0x0 __u_msg_ptr_val=\"Automobile 0\"\n"
        "1395013464962 7 23554 Fervane sys_exit_mq_timedsend: 0x0\n";
    EXPECT_NE(text.find(first), std::string::npos) << text.substr(0, 2000);
}

// A kept record under tests/traces, read with its programs' output: "" or
// why it could not be.
std::string read_kept(const std::string& name, Trace& t) {
    const std::string dir = std::string(SERVEUR_TRACES) + "/" + name;
    std::string text;
    return trace::kernel::read(dir, read_all(dir + "/run.out"), t, text);
}

// A launcher run kept before the waits were recorded: it still reads, and
// shows Quarel forking Fervane then Tolvisse, each a little before its exec.
TEST(KernelRecord, ALauncherRunShowsWhoStartedWhom) {
    Trace t;
    const std::string why = read_kept("kernel-6.18-launcher", t);
    if (!trace::kernel::built()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const Model m = trace::build(t);
    const trace::Process* quarel = nullptr;
    for (const trace::Process& p : m.processes) {
        if (p.role == trace::Role::launcher) quarel = &p;
    }
    ASSERT_NE(quarel, nullptr);
    EXPECT_EQ(quarel->program, "Quarel");
    ASSERT_EQ(m.starts.size(), 2U);
    const std::vector<trace::Role> roles = {trace::Role::producer, trace::Role::consumer};
    for (std::size_t k = 0; k < m.starts.size(); ++k) {
        const trace::Start& s = m.starts[k];
        const trace::Process* child = trace::find_process(m, s.child);
        ASSERT_NE(child, nullptr) << k;
        EXPECT_EQ(s.parent, quarel->pid) << k;
        EXPECT_EQ(child->role, roles[k]) << k;
        EXPECT_TRUE(s.forked) << k;
        EXPECT_GT(s.at, quarel->start) << k;
        EXPECT_LT(s.at, child->start) << k;
    }
    EXPECT_TRUE(m.child_waits.empty());
}

// Each of the eight sends of a kept producer-first run that slept on the
// full queue shows in the picture: a red bar on Fervane's lane from its
// sleep to its end, and a mark where it began, however short its wait.
TEST(KernelRecord, EveryBlockedSendShowsInThePicture) {
    Trace t;
    const std::string why = read_kept("kernel-6.18-producer-first", t);
    if (!trace::kernel::built()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const Model m = trace::build(t);
    const trace::Plot p = trace::plot(t, m, kernel_about("producer-first", "by hand"), "run.svg");
    std::map<std::string, std::string> files;
    for (const trace::Plot::File& f : p.data) files[f.name] = f.text;
    EXPECT_EQ(files.count("receive.dat"), 0U);
    std::istringstream bars(files["send.dat"]);
    std::istringstream marks(files["send-marks.dat"]);
    std::size_t n = 0;
    for (const trace::WakeUp& u : m.wakeups) {
        const Call& c = t.calls[u.call];
        ASSERT_EQ(c.name, "mq_timedsend");
        const double start = static_cast<double>(c.start - m.origin) / 1e6;
        const double end = static_cast<double>(m.ends[u.call] - m.origin) / 1e6;
        double mid = 0;
        double from = 0;
        double to = 0;
        double low = 0;
        double high = 0;
        int lane = 0;
        double x = 0;
        double y = 0;
        ASSERT_TRUE(bars >> mid >> lane >> from >> to >> low >> high) << n;
        ASSERT_TRUE(marks >> x >> y) << n;
        EXPECT_EQ(lane, 2) << n;
        EXPECT_GE(from, start - 1e-6) << n;
        EXPECT_NEAR(to, end, 1e-6) << n;
        EXPECT_LT(from, to) << n;
        EXPECT_DOUBLE_EQ(x, from) << n;
        EXPECT_DOUBLE_EQ(y, 1.62) << n;
        ++n;
    }
    EXPECT_EQ(n, 8U);
    std::string rest;
    EXPECT_FALSE(bars >> rest);
    EXPECT_FALSE(marks >> rest);
}

TEST(KernelRecord, ARecordThatIsNotOneIsRefused) {
    Trace t;
    std::string text;
    const std::string why = trace::kernel::read(SERVEUR_TRACES, "", t, text);
    EXPECT_NE(why, "");
    EXPECT_EQ(text, "");
}

// ---------------------------------------------------------------- the model, by hand

constexpr int kFervane = 101;
constexpr int kTolvisse = 202;

// A kernel-recorded run written by hand; times in microseconds.
struct Events {
    Trace t;

    Events() {
        t.recorder = trace::RecordedBy::kernel;
        t.bytes_read = false;
        start(kFervane, "Fervane", 0);
        start(kTolvisse, "Tolvisse", 1);
    }
    // A call of process `pid` that ended, last in the record so far.
    Call& add(int pid, const char* name) {
        Call& c = t.calls.emplace_back();
        c.pid = pid;
        c.name = name;
        c.finished = true;
        return c;
    }
    void start(int pid, const char* program, int cpu) {
        Call& c = add(pid, "execve");
        c.program = program;
        c.cpu = cpu;
    }
    // The open that creates the queue, with that capacity.
    void create(int pid, int capacity) {
        Call& c = add(pid, "mq_open");
        c.creates = true;
        c.capacity = capacity;
    }
    std::size_t call(int pid, const char* name, std::int64_t from, std::int64_t to, const char* record = nullptr) {
        Call& c = add(pid, name);
        c.start = from * 1000;
        c.end = to * 1000;
        if (record != nullptr) {
            c.has_record = true;
            c.record = record;
        }
        return t.calls.size() - 1;
    }
    void wake(std::int64_t at, int pid, int by) { t.wakes.push_back({at * 1000, pid, by, 0, 0}); }
    void out(std::int64_t at, int cpu, int pid, char state) { t.switches.push_back({at * 1000, cpu, pid, state, 0}); }
    void in(std::int64_t at, int cpu, int pid) { t.switches.push_back({at * 1000, cpu, 0, 'R', pid}); }
    Model end(std::int64_t at) {
        for (const int pid : {kFervane, kTolvisse}) t.exits.push_back({pid, at * 1000, false, 0, ""});
        return trace::build(t);
    }
};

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

// The kernel's picture on a queue of one: Tolvisse's receive sleeps on the
// empty queue, Fervane's third send on the full one; each is woken, waits
// for a CPU, and runs on another CPU than before. Each blocked call is drawn
// in its own colour from its sleep to its end, under the thinner runnable
// bar, with a mark where it began to wait; each move to a CPU is marked and
// numbered.
TEST(KernelPicture, BlockedCallsAndCpuMovesShowAtEveryScale) {
    Events r;
    r.create(kFervane, 1);
    const std::size_t receive = r.call(kTolvisse, "mq_timedreceive", 10, 100, "A");
    r.out(12, 1, kTolvisse, 'S');
    r.call(kFervane, "mq_timedsend", 50, 60, "A");
    r.wake(55, kTolvisse, kFervane);
    r.in(70, 2, kTolvisse);
    r.call(kFervane, "mq_timedsend", 62, 63, "B");
    const std::size_t send = r.call(kFervane, "mq_timedsend", 64, 150, "C");
    r.out(65, 0, kFervane, 'S');
    r.call(kTolvisse, "mq_timedreceive", 120, 125, "B");
    r.wake(122, kFervane, kTolvisse);
    r.in(140, 4, kFervane);
    r.call(kTolvisse, "mq_timedreceive", 160, 170, "C");
    const Model m = r.end(200);
    ASSERT_TRUE(m.blocked[receive]);
    ASSERT_TRUE(m.blocked[send]);
    const trace::Plot p = trace::plot(r.t, m, kernel_about("launcher", "by hand"), "run.svg");
    std::map<std::string, std::string> files;
    for (const trace::Plot::File& f : p.data) files[f.name] = f.text;
    // Fervane's lane is 2, Tolvisse's 1; times in ms.
    EXPECT_EQ(files["send.dat"], "0.107500 2 0.065000 0.150000 1.700000 2.300000\n");
    EXPECT_EQ(files["receive.dat"], "0.056000 1 0.012000 0.100000 0.700000 1.300000\n");
    EXPECT_EQ(files["send-marks.dat"], "0.065000 1.620000\n");
    EXPECT_EQ(files["receive-marks.dat"], "0.012000 0.620000\n");
    EXPECT_EQ(files["runnable.dat"],
              "0.131000 2 0.122000 0.140000 1.840000 2.160000\n0.062500 1 0.055000 0.070000 0.840000 1.160000\n");
    EXPECT_EQ(files["cpu-moves.dat"], "0.000000 2.380000\n0.140000 2.380000\n0.000000 1.380000\n0.070000 1.380000\n");
    EXPECT_EQ(files["cpus.dat"],
              "0.000000 2.380000 0\n0.140000 2.380000 4\n0.000000 1.380000 1\n0.070000 1.380000 2\n");
    // The blocked bars first, the runnable over them, the marks last.
    const std::size_t blocked_bars = p.script.find("'send.dat' using");
    const std::size_t runnable_bars = p.script.find("'runnable.dat' using");
    const std::size_t marks = p.script.find("'cpu-moves.dat' using");
    EXPECT_LT(blocked_bars, runnable_bars);
    EXPECT_LT(runnable_bars, marks);
    EXPECT_NE(marks, std::string::npos);
}

// Where moves come closer than a number's room at a section's scale, the
// marks stay and only the numbers that fit are written.
TEST(KernelPicture, CpuNumbersWhereTheSectionHasRoom) {
    Events r;
    // Preempted every 2 us for 40 us, Fervane runs on CPU 1, 0, 1... then
    // stays.
    for (int k = 1; k <= 20; ++k) {
        r.out(2 * k - 1, (k + 1) % 2, kFervane, 'R');
        r.in(std::int64_t{2} * k, k % 2, kFervane);
    }
    const Model m = r.end(10000);
    const trace::Plot p = trace::plot(r.t, m, kernel_about("launcher", "by hand"), "run.svg");
    std::map<std::string, std::string> files;
    for (const trace::Plot::File& f : p.data) files[f.name] = f.text;
    std::size_t moves = 0;
    for (const char ch : files["cpu-moves.dat"]) moves += ch == '\n' ? 1 : 0;
    // Its first CPU and 20 moves, and Tolvisse's first.
    EXPECT_EQ(moves, 22U);
    // 10 ms over 600 pixels: 16 pixels are 0.267 ms, so one number for
    // Fervane's 21 and one for Tolvisse's.
    EXPECT_EQ(files["cpus.dat"], "0.000000 2.380000 0\n0.000000 1.380000 1\n");
}

// The kernel records Quarel's forks and its waits: its lane has an arrow
// from each fork to the child's exec and a bar for each wait; run.json a
// slice from each fork to the exec, with a flow to the child's life. A
// wait's pids are the run's own, the rest the machine's: a wait is known
// by the child that ended last before it returned.
TEST(KernelPicture, TheLauncherForksThenWaits) {
    constexpr int kQuarel = 303;
    Events r;
    r.t.calls[0].start = r.t.calls[0].end = 20000;  // Fervane's exec
    r.t.calls[1].start = r.t.calls[1].end = 26000;  // Tolvisse's
    r.start(kQuarel, "Quarel", 5);
    r.t.calls[r.call(kQuarel, "fork", 5, 5)].result = kFervane;
    r.t.calls[r.call(kQuarel, "fork", 6, 6)].result = kTolvisse;
    // Its waits give the run's own pids, 3 for Fervane, 4 for Tolvisse:
    // wait4(3), then wait4(-1), any child. Tolvisse ends first.
    Call& first = r.t.calls[r.call(kQuarel, "wait4", 30, 150)];
    first.args = {"pid=3"};
    first.result = 3;
    Call& any = r.t.calls[r.call(kQuarel, "wait4", 151, 160)];
    any.args = {"pid=-1"};
    any.result = 4;
    r.t.exits.push_back({kTolvisse, 120000, false, 0, ""});
    r.t.exits.push_back({kFervane, 140000, false, 0, ""});
    const Model m = trace::build(r.t);
    ASSERT_EQ(m.starts.size(), 2U);
    EXPECT_EQ(std::make_tuple(m.starts[0].parent, m.starts[0].child, m.starts[0].at, m.starts[0].forked),
              std::make_tuple(kQuarel, kFervane, std::int64_t{5000}, true));
    EXPECT_EQ(std::make_tuple(m.starts[1].parent, m.starts[1].child, m.starts[1].at, m.starts[1].forked),
              std::make_tuple(kQuarel, kTolvisse, std::int64_t{6000}, true));
    ASSERT_EQ(m.child_waits.size(), 2U);
    EXPECT_EQ(std::make_tuple(m.child_waits[0].pid, m.child_waits[0].child, m.child_waits[0].from, m.child_waits[0].to),
              std::make_tuple(kQuarel, kFervane, std::int64_t{30000}, std::int64_t{150000}));
    EXPECT_EQ(std::make_tuple(m.child_waits[1].pid, m.child_waits[1].child, m.child_waits[1].from, m.child_waits[1].to),
              std::make_tuple(kQuarel, kTolvisse, std::int64_t{151000}, std::int64_t{160000}));

    const trace::About a = kernel_about("launcher", "by hand");
    const trace::Plot p = trace::plot(r.t, m, a, "run.svg");
    std::map<std::string, std::string> files;
    for (const trace::Plot::File& f : p.data) files[f.name] = f.text;
    EXPECT_NE(p.script.find("set ytics ('Quarel' 3, 'Fervane' 2, 'Tolvisse' 1)\n"), std::string::npos);
    EXPECT_EQ(files["starts.dat"], "0.005000 2.700000 0.015000 -0.400000\n0.006000 2.700000 0.020000 -1.400000\n");
    EXPECT_EQ(files["wait.dat"],
              "0.090000 3 0.030000 0.150000 2.700000 3.300000\n0.155500 3 0.151000 0.160000 2.700000 3.300000\n");
    EXPECT_NE(p.script.find("title 'a start, from the fork to the exec'"), std::string::npos);

    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(r.t, m, a));
    std::map<int, std::pair<int, double>> flows;  // id: pid, ts of its start ("s"); its end ("f") at -id
    std::vector<std::tuple<std::string, int, int, double>> slices;
    std::vector<std::string> waits;
    for (const nlohmann::json& e : doc["traceEvents"]) {
        if (e.value("cat", "") == "wait") waits.push_back(e["name"]);
        if (e.value("cat", "") != "start") continue;
        if (e["ph"] == "X") slices.emplace_back(e["name"], e["pid"], e["tid"], e["ts"].get<double>());
        if (e["ph"] == "s") flows[e["id"].get<int>()] = {e["pid"], e["ts"].get<double>()};
        if (e["ph"] == "f") flows[-e["id"].get<int>()] = {e["pid"], e["ts"].get<double>()};
    }
    EXPECT_EQ(slices, (std::vector<std::tuple<std::string, int, int, double>>{
                          {"starts Fervane", kQuarel, kFervane, 5.001},
                          {"starts Tolvisse", kQuarel, kTolvisse, 6.001},
                          {"starts Fervane", kFervane, kFervane, 20.001},
                          {"starts Tolvisse", kTolvisse, kTolvisse, 26.001}}));
    EXPECT_EQ(waits, (std::vector<std::string>{"wait4 Fervane", "wait4 Tolvisse"}));
    ASSERT_EQ(flows.size(), 4U);
    for (const auto& [id, end] : flows) {
        if (id < 0) continue;
        const auto to = flows.find(-id);
        ASSERT_NE(to, flows.end());
        EXPECT_EQ(end.first, kQuarel);
        EXPECT_EQ(to->second.first, end.second == 5.001 ? kFervane : kTolvisse);
        EXPECT_DOUBLE_EQ(to->second.second, end.second == 5.001 ? 20.001 : 26.001);
    }
}

// sched_switch's prev_state as the kernel's format prints it: "R" for a task
// switched out running, "+" added for one preempted, whatever state bits it
// also holds (TASK_REPORT_MAX is 0x100 here, 0x80 on older kernels, which
// the numeric state alone does not tell from TASK_IDLE's "I").
TEST(KernelDecoder, APreemptedTaskIsRunnableWhateverItsStateHolds) {
    const std::string head = "prev_comm=Fervane prev_pid=101 prev_prio=120 prev_state=";
    const std::string tail = " ==> next_comm=swapper/3 next_pid=0 next_prio=120";
    const std::vector<std::pair<const char*, char>> cases = {
        {"R", 'R'},  {"R+", 'R'}, {"S+", 'R'}, {"D|W+", 'R'}, {"S", 'S'},
        {"I", 'S'},  {"S|W", 'S'}, {"T", 'S'}, {"D", 'D'},    {"D|W", 'D'},
    };
    for (const auto& [state, want] : cases) {
        EXPECT_EQ(trace::kernel::switched_out(std::string(head).append(state).append(tail)), want) << state;
    }
    EXPECT_EQ(trace::kernel::switched_out("prev_comm=a prev_pid=1" + tail), '?');
}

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

// ---------------------------------------------------------------- kept runs, altered

// A kept record copied into a directory of this test's own, for altering.
class KeptCopy {
public:
    explicit KeptCopy(const std::string& name) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kernel-test.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) return;
        dir_ = buf.data();
        const std::string from = std::string(SERVEUR_TRACES) + "/" + name;
        for (const std::string& f : sandbox::names_in(from)) {
            std::string path = from;
            put(f, read_all(path.append("/").append(f)));
        }
    }
    ~KeptCopy() {
        if (dir_.empty()) return;
        for (const std::string& f : sandbox::names_in(dir_)) (void)unlink((dir_ + "/" + f).c_str());
        (void)rmdir(dir_.c_str());
    }
    KeptCopy(const KeptCopy&) = delete;
    KeptCopy& operator=(const KeptCopy&) = delete;
    void put(const std::string& file, const std::string& text) const {
        std::ofstream(dir_ + "/" + file, std::ios::binary | std::ios::trunc) << text;
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// The events lost are those of every CPU's buffer, each count of each: a
// CPU that saw the run, and two that did not.
TEST(KernelRecord, TheLostEventsAreSummedOverEveryCpu) {
    if (!trace::kernel::built()) GTEST_SKIP() << "built without the kernel recorder";
    const KeptCopy copy("kernel-7.3-producer-first-attributes");
    ASSERT_NE(copy.dir(), "");
    const auto stats = [](int overrun, int commit, int dropped) {
        return "entries: 0\noverrun: " + std::to_string(overrun) + "\ncommit overrun: " + std::to_string(commit) +
               "\nbytes: 0\noldest event ts:     0.000000\nnow ts:  1498.030950\ndropped events: " +
               std::to_string(dropped) + "\nread events: 7\n";
    };
    copy.put("cpu0.stats", stats(2, 0, 0));
    copy.put("cpu5.stats", stats(0, 3, 0));
    copy.put("cpu14.stats", stats(1, 0, 4));
    Trace t;
    std::string text;
    ASSERT_EQ(trace::kernel::read(copy.dir(), read_all(copy.dir() + "/run.out"), t, text), "");
    EXPECT_EQ(t.lost, 10);
    const Model m = trace::build(t);
    EXPECT_EQ(m.lost, 10);
    EXPECT_EQ(m.unpaired, 20);
    for (const trace::Record& rec : m.records) EXPECT_FALSE(rec.received) << rec.text;
    const std::string s = trace::summary(t, m, kernel_about("producer-first", "kept"));
    EXPECT_NE(s.find("\nlost        10 events lost or overwritten in the kernel's ring buffers: the\n"), std::string::npos)
        << s;
}

// A sub-buffer whose header or events say more than its page holds (a
// record damaged on disk) is refused, by the file it is in, before any of
// it is read: libtraceevent reads as far as they say, past the page and the
// record. Each case alters CPU 5's one page of a kept record (a 64-bit
// machine's: a time stamp, then a long counting the bytes of events, then
// the events, the first one's header at byte 16).
struct Damage {
    const char* name;
    std::size_t at;
    std::uint64_t first;   // little-endian, 8 bytes at `at`
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedPage : public testing::TestWithParam<Damage> {};

TEST_P(DamagedPage, IsRefusedNotReadPast) {
    if (!trace::kernel::built()) GTEST_SKIP() << "built without the kernel recorder";
    const KeptCopy copy("kernel-7.3-producer-first-attributes");
    ASSERT_NE(copy.dir(), "");
    std::string page = read_all(copy.dir() + "/cpu5.raw");
    ASSERT_EQ(page.size(), 4096U);
    for (std::size_t i = 0; i < 8; ++i) page[GetParam().at + i] = static_cast<char>(GetParam().first >> (8 * i) & 0xff);
    copy.put("cpu5.raw", page);
    Trace t;
    std::string text;
    EXPECT_EQ(trace::kernel::read(copy.dir(), read_all(copy.dir() + "/run.out"), t, text),
              copy.dir() + "/cpu5.raw: a sub-buffer cannot be read");
    EXPECT_EQ(text, "");
    EXPECT_TRUE(t.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, DamagedPage,
    testing::Values(
        // Its events said to end 8 bytes past the page.
        Damage{"events_past_the_page", 8, 4096 - 16 + 8},
        // Its events filling the page, and the count of lost events said
        // to be stored after them.
        Damage{"lost_count_past_the_page", 8, (4096 - 16) | (std::uint64_t{3} << 30)},
        // The first event's header giving its length in the word after it
        // (type 0): some 2 GB.
        Damage{"event_past_the_page", 16, std::uint64_t{0x7ffffff0} << 32}),
    [](const testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// Tolvisse tells a failed receive too: its code, -1, then the buffer's text
// as the last record left it. The texts told are given to the receives that
// took a record, stepping past the failed one, so none is shifted onto the
// next record (6.18: the texts are the programs' own; 7.3: the sends' bytes,
// checked against them).
class FailedReceiveTold : public testing::TestWithParam<const char*> {};

TEST_P(FailedReceiveTold, ShiftsNoText) {
    if (!trace::kernel::built()) GTEST_SKIP() << "built without the kernel recorder";
    const std::string dir = std::string(SERVEUR_TRACES) + "/" + GetParam();
    std::string narration = read_all(dir + "/run.out");
    const std::string third = "'J'ai consomme Automobile 2'\n";
    const std::size_t at = narration.find(third);
    ASSERT_NE(at, std::string::npos);
    narration.insert(at + third.size(), "Consommateur --- Code de retour =  -1'\n" + third);
    Trace t;
    std::string text;
    ASSERT_EQ(trace::kernel::read(dir, narration, t, text), "");
    const Model m = trace::build(t);
    EXPECT_EQ(m.mismatches, 0);
    ASSERT_EQ(m.records.size(), 20U);
    for (std::size_t k = 0; k < m.records.size(); ++k) {
        const trace::Record& rec = m.records[k];
        EXPECT_EQ(rec.text, "Automobile " + std::to_string(k));
        EXPECT_TRUE(rec.received && !rec.mismatch) << rec.text;
        EXPECT_EQ(t.calls[rec.receive].told, rec.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, FailedReceiveTold,
                         testing::Values("kernel-6.18-consumer-first", "kernel-7.3-consumer-first"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param + 7;
                             for (char& ch : n) {
                                 if (ch == '-' || ch == '.') ch = '_';
                             }
                             return n;
                         });

}  // namespace
