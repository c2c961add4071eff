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
    {"nonblocking",
     "created /jobs for 2 messages, non-blocking\n"
     "receive on the empty queue: EAGAIN\n"
     "sent 'job 1'\n"
     "sent 'job 2'\n"
     "send on the full queue: EAGAIN\n"
     "second descriptor: blocking, 2 messages waiting\n"
     "mq_setattr: was blocking, now non-blocking\n"
     "received 'job 1' prio 0\n"
     "received 'job 2' prio 0\n"
     "receive on the emptied queue: EAGAIN\n"},
    {"timed-receive",
     "created /jobs for 4 messages, blocking\n"
     "timed receive on the empty queue: ETIMEDOUT\n"
     "returned at or after its deadline: yes\n"
     "sent 'job 1' prio 2\n"
     "timed receive took 'job 1' prio 2\n"},
    {"notify-signal",
     "registered for SIGUSR1 on /jobs\n"
     "a second registration: EBUSY\n"
     "child sent 'job 1'\n"
     "child exited 0\n"
     "SIGUSR1 arrived: code SI_MESGQ, value 7, sent by the child: yes\n"
     "received 'job 1' prio 0\n"
     "registering again after it fired: done\n"},
    {"unlink-recreate",
     "sent 'old 1' on the first /jobs\n"
     "unlinked /jobs\n"
     "opening /jobs by name: ENOENT\n"
     "created /jobs again\n"
     "new queue: for 4 messages, 0 waiting\n"
     "old queue: for 2 messages, 1 waiting\n"
     "opened by name: for 4 messages, 0 waiting\n"
     "sent 'new 1' on the new /jobs\n"
     "old descriptor received 'old 1' prio 0\n"
     "new queue by name received 'new 1' prio 0\n"
     "old queue: for 2 messages, 0 waiting\n"},
    {"inherited-descriptor",
     "parent created /jobs for 3 messages\n"
     "child: the inherited descriptor holds a queue for 3 messages\n"
     "child sent 'job from child' prio 3\n"
     "child exited 0\n"
     "parent: 1 message waiting\n"
     "parent received 'job from child' prio 3\n"},
    {"interrupted-receive",
     "created /jobs for 4 messages\n"
     "receive interrupted by SIGUSR1: EINTR\n"
     "child exited 0\n"
     "receive with SA_RESTART went on after SIGUSR2 and took 'job 1' prio 0\n"
     "child exited 0\n"},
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
