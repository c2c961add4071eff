// The record stage, the kernel's side: its reader (record/kernel.h) on
// records of real runs kept in tests/traces with the event formats they were
// read with (Linux 6.18, whose sends carry no bytes, and Linux 7.3, whose
// sends carry their first bytes), some of them altered; its decoding of a
// switched-out task's state; and what it refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "record/kernel.h"
#include "sandbox.h"

#ifndef SERVEUR_TRACES
#error "SERVEUR_TRACES must name the directory of the recorded traces"
#endif

namespace {

using namespace fixtures;
using sandbox::read_all;
using trace::Call;
using trace::CpuState;
using trace::Model;
using trace::Trace;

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
    [](const testing::TestParamInfo<Recorded>& i) { return kept_test_name(i.param.dir); });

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

TEST(KernelRecord, ARecordThatIsNotOneIsRefused) {
    Trace t;
    std::string text;
    const std::string why = trace::kernel::read(SERVEUR_TRACES, "", t, text);
    EXPECT_NE(why, "");
    EXPECT_EQ(text, "");
}

// ---------------------------------------------------------------- a task switched out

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
                         [](const testing::TestParamInfo<const char*>& i) { return kept_test_name(i.param); });

}  // namespace
