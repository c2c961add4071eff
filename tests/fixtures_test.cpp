// The fixture programs of tests/fixtures, each run in private IPC and PID
// namespaces: each must tell its known answer (the paragraph at the top of
// its source) byte for byte, whatever the scheduling, say nothing on
// standard error and exit 0.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "fixtures/answers.h"
#include "sandbox.h"

namespace {

struct Fixture {
    const char* program;
    const char* out;
    int code;
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.program; }

std::string lines(const std::string& before, int from, int to, const std::string& after) {
    std::string s;
    for (int n = from; n <= to; ++n) {
        s += before;
        s += std::to_string(n);
        s += after;
        s += "\n";
    }
    return s;
}

const std::string kTwoProducers = fixture_answers::kTwoProducers;

const std::string kPriorities =
    "sent 'job 1' prio 1\n"
    "sent 'job 2' prio 5\n"
    "sent 'job 3' prio 3\n"
    "sent 'job 4' prio 5\n"
    "sent 'job 5' prio 0\n"
    "queue holds 5\n"
    "received 'job 2' prio 5\n"
    "received 'job 4' prio 5\n"
    "received 'job 3' prio 3\n"
    "received 'job 1' prio 1\n"
    "received 'job 5' prio 0\n"
    "unlinked /prio\n";

const std::string kPipeline = "created /stage1 and /stage2\n" +
                              lines("sink received 'item ", 1, 5, " via middle'") +
                              "source exited 0\n"
                              "middle exited 0\n"
                              "sink exited 0\n"
                              "unlinked /stage1 and /stage2\n";

const std::string kCapacityThree = "created /jobs capacity 3\n" + lines("sent 'job ", 1, 3, "'") +
                                   "queue full at 'job 4': waiting for room\n"
                                   "queue holds 3 with the producer asleep\n" +
                                   lines("received 'job ", 1, 10, "'") +
                                   "producer exited 0\n"
                                   "unlinked /jobs\n";

class FixtureProgram : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixtureProgram, TellsItsKnownAnswer) {
    const Fixture f = GetParam();
    sandbox::Capture out, err;
    const auto r = sandbox::isolate([&f, &out, &err] {
        sandbox::Spawn s;
        s.path = std::string(SERVEUR_FIXTURES_DIR) + "/" + f.program;
        s.out = out.fd();
        s.err = err.fd();
        return sandbox::exit_code(sandbox::wait_for(sandbox::spawn(s)));
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(out.text(), f.out);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited_with(f.code)) << "status " << r.status;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FixtureProgram,
    ::testing::Values(Fixture{"two_producers_one_consumer", kTwoProducers.c_str(), 0},
                      Fixture{"priorities", kPriorities.c_str(), 0},
                      Fixture{"pipeline", kPipeline.c_str(), 0},
                      Fixture{"capacity_three", kCapacityThree.c_str(), 0}),
    [](const auto& info) { return std::string(info.param.program); });

}  // namespace
