// The runs that the tests of serveur-trace's reading, model and outputs are
// given: strace's text read as the tool reads it, the recorded traces and
// kept kernel records of tests/traces, what the outputs are told of a run,
// and a kernel-recorded run written event by event. The reader of strace's
// text, the kernel's reader and the model are used here only to make a
// test's input; each stage's own tests are in the file of that stage.
#ifndef TESTS_TRACE_FIXTURES_H
#define TESTS_TRACE_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"

namespace fixtures {

// strace's text, read.
trace::Trace read_text(const std::string& text);

// A recorded trace of tests/traces, read.
trace::Trace read_fixture(const std::string& name);

// Milliseconds after the model's origin, to the nearest microsecond.
double ms(const trace::Model& m, std::int64_t at);

// A producer with a queue of capacity 2, its third send blocked until the
// first receive; the consumer's last receive waits on an empty queue until
// it is killed.
extern const char kSmallRun[];

// A recorded trace's name as a test's: "strace-6.1-launcher.strace" gives
// strace_6_1_launcher.
std::string fixture_test_name(std::string file);

// What the outputs are told of a launcher run traced by strace.
trace::About small_about();

// And of a run recorded by the kernel.
trace::About kernel_about(const std::string& scenario, const std::string& how);

// A kept record under tests/traces, read with its programs' output: "" or
// why it could not be.
std::string read_kept(const std::string& name, trace::Trace& t);

// A kept record's name as a test's: "kernel-6.18-launcher" gives
// 6_18_launcher.
std::string kept_test_name(const char* dir);

constexpr int kFervane = 101;
constexpr int kTolvisse = 202;

// A kernel-recorded run written by hand; times in microseconds.
struct Events {
    trace::Trace t;

    Events() {
        t.recorder = trace::RecordedBy::kernel;
        t.bytes_read = false;
        start(kFervane, "Fervane", 0);
        start(kTolvisse, "Tolvisse", 1);
    }
    // A call of process `pid` that ended, last in the record so far.
    trace::Call& add(int pid, const char* name) {
        trace::Call& c = t.calls.emplace_back();
        c.pid = pid;
        c.name = name;
        c.finished = true;
        return c;
    }
    void start(int pid, const char* program, int cpu) {
        trace::Call& c = add(pid, "execve");
        c.program = program;
        c.cpu = cpu;
    }
    // The open that creates the queue, with that capacity.
    void create(int pid, int capacity) {
        trace::Call& c = add(pid, "mq_open");
        c.creates = true;
        c.capacity = capacity;
    }
    std::size_t call(int pid, const char* name, std::int64_t from, std::int64_t to, const char* record = nullptr) {
        trace::Call& c = add(pid, name);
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
    trace::Model end(std::int64_t at) {
        for (const int pid : {kFervane, kTolvisse}) t.exits.push_back({pid, at * 1000, false, 0, ""});
        return trace::build(t);
    }
};

}  // namespace fixtures

#endif
