// What a traced run of a command of one's own must show, for the tests of
// `serveur-trace -- COMMAND` with either recorder: the fixture program
// two-producers-one-consumer (tests/fixtures), its known answer, and what
// the model read back from its record says of it.
#ifndef TESTS_TRACE_COMMAND_RUNS_H
#define TESTS_TRACE_COMMAND_RUNS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "fixtures/answers.h"
#include "model/model.h"

#ifndef SERVEUR_FIXTURES_DIR
#error "SERVEUR_FIXTURES_DIR must give the fixture programs' directory"
#endif

namespace command_runs {

inline const char* const kFixtures = SERVEUR_FIXTURES_DIR;

// two-producers-one-consumer's known answer (the top of its source).
inline const char* const kTwoProducersAnswer = fixture_answers::kTwoProducers;

// The model of its run: the program and the three children it starts as
// itself again (/proc/self/exe, so "exe"), each ended by itself with 0,
// and the ten records each sent and received. (The kernel's record may
// show the tool's own processes of the run beside them.)
inline void expect_two_producers(const trace::Model& m, const std::string& recorder) {
    std::size_t programs = 0;
    for (const trace::Process& p : m.processes) {
        if (p.program != "two-producers-one-consumer" && p.program != "exe") continue;
        ++programs;
        EXPECT_TRUE(p.ended && !p.exit.killed && p.exit.code == 0) << recorder << ": " << p.program << " " << p.pid;
    }
    EXPECT_EQ(programs, 4U) << recorder;
    std::size_t sent = 0;
    std::size_t received = 0;
    for (const trace::Record& r : m.records) {
        if (r.entered) ++sent;
        if (r.received) ++received;
    }
    EXPECT_EQ(sent, 10U) << recorder;
    EXPECT_EQ(received, 10U) << recorder;
}

}  // namespace command_runs

#endif
