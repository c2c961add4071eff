// The fixture programs of tests/fixtures/calls, each run in private IPC and
// PID namespaces: each one's whole narration, byte for byte, nothing on its
// standard error, and exit status 0. Their answers hold whatever the
// scheduling: each program waits for the state it needs itself.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "fixtures/answers.h"
#include "sandbox.h"

using namespace sandbox;

namespace {

struct Fixture {
    const char* program;  // in SERVEUR_FIXTURE_CALLS
    const char* out;      // its whole standard output
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.program; }

const Fixture kFixtures[] = {
    {"nonblocking", fixture_answers::kNonblocking},
    {"timed-receive", fixture_answers::kTimedReceive},
    {"notify-signal", fixture_answers::kNotifySignal},
    {"unlink-recreate", fixture_answers::kUnlinkRecreate},
    {"inherited-descriptor", fixture_answers::kInheritedDescriptor},
    {"interrupted-receive", fixture_answers::kInterruptedReceive},
};

class FixtureCalls : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixtureCalls, TellTheirKnownAnswer) {
    const Fixture f = GetParam();
    Capture out, err;
    const auto r = isolate([&] {
        Spawn s;
        s.path = std::string(SERVEUR_FIXTURE_CALLS) + "/" + f.program;
        s.out = out.fd();
        s.err = err.fd();
        return exit_code(wait_for(spawn(s)));
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(out.text(), f.out);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status;
}

INSTANTIATE_TEST_SUITE_P(Programs, FixtureCalls, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return fixture_answers::test_name(info.param.program); });

}  // namespace
