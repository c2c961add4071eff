// The fixture programs (tests/fixtures, tests/fixtures/calls) traced live,
// each as `serveur-trace --recorder R -- ./NAME` from its own directory, and
// what the model read back from the run's own record must say of each: for
// both recorders' tests. One row per fixture: its known answer, its queues
// with the records each carried (who sent, who received, in which order),
// and the results its queue calls must have.
#ifndef TESTS_TRACE_FIXTURES_LIVE_H
#define TESTS_TRACE_FIXTURES_LIVE_H

#include <ostream>
#include <string>
#include <vector>

#include "model/events.h"
#include "model/model.h"

namespace fixtures_live {

// A record as the fixture sends it: its text and priority, and who sends
// and receives it, by a letter standing for a process of the run (one
// letter, one process; two letters, two processes, in all of the row).
struct Sent {
    std::string text;
    unsigned priority;
    char from;
    char to;
};

// A queue of the run: its name and generation, the capacity the fixture
// makes it with, and its records. A sender's records are received in the
// order listed; how two senders' records interleave is free.
struct LiveQueue {
    const char* name;
    int generation;
    int capacity;
    std::vector<Sent> records;
};

// How many of the run's queue calls named `call` ended with `error`
// (failed), or succeeded where `error` is "".
struct Result {
    const char* call;
    const char* error;
    int times;
};

struct Fixture {
    const char* dir;        // under the fixtures' build directory: "" or "calls"
    const char* program;
    const char* out;        // its whole standard output
    std::vector<LiveQueue> queues;
    std::vector<Result> results;  // every failed queue call among them
    int peak;               // the largest depth of its first queue, 0: not known
    bool send_waits;        // the fixture makes a send wait for room
};

void PrintTo(const Fixture& f, std::ostream* os);

// Every fixture program, one row each.
const std::vector<Fixture>& fixtures();

// The directory to run it from.
std::string directory(const Fixture& f);

// Checks the model of the fixture's run, read back from its record; the
// kernel's record also tells who woke each blocked call.
void expect_run(const Fixture& f, const trace::Trace& t, const trace::Model& m, const std::string& recorder);

}  // namespace fixtures_live

#endif
