// The programs under valgrind's memcheck: the producer sends no uninitialised
// byte; the consumer, on hostile messages and failed first receives, reads no
// uninitialised byte and nothing past what was received.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "hostile.h"
#include "sandbox.h"

using namespace sandbox;

namespace {

// Repeats consumer and producer runs under valgrind and checks both their usual output and their
// exit status, where 99 stands for memcheck errors. memcheck supplies the command line, which
// run_hostile takes as a wrapper and under_memcheck turns into a spawned process. Each test first
// skips itself if valgrind cannot be executed. The parameterised cases prepare a queue condition
// that makes receives fail before the consumer starts.
const std::string kValgrind = SERVEUR_VALGRIND;
const char kNom[] = "/serveur";

std::vector<std::string> memcheck() {
    // No gdb server: its pipes in /tmp would be named after a namespace pid.
    return {kValgrind, "-q", "--vgdb=no", "--error-exitcode=99", "--track-origins=yes"};
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body; in a helper it would leave only the helper.
#define SKIP_WITHOUT_VALGRIND()                                                     \
    do {                                                                            \
        if (kValgrind.empty() || access(kValgrind.c_str(), X_OK) != 0)              \
            GTEST_SKIP() << "valgrind is not installed (Debian package valgrind)"; \
    } while (0)

TEST(Memcheck, ConsumerOnHostileMessages) {
    SKIP_WITHOUT_VALGRIND();
    const HostileRun h = run_hostile(memcheck());
    SKIP_UNLESS_RAN(h);
    EXPECT_EQ(h.status, 0) << "a consumer run ended otherwise (99: memcheck errors)";
    EXPECT_EQ(h.err, "");
    EXPECT_TRUE(h.out == h.expected) << "consumer output differs from the expected turns";
}

// Starts program under memcheck, its output on out and err.
pid_t under_memcheck(const std::string& program, const Capture& out, const Capture& err) {
    use_private_tmpdir();
    const auto cmd = memcheck();
    Spawn s;
    s.path = cmd[0];
    // The first element is the program to run; the options after it come before the tested
    // program, since valgrind takes what follows that name as the program's own arguments.
    s.args.assign(cmd.begin() + 1, cmd.end());
    s.args.push_back(program);
    s.out = out.fd();
    s.err = err.fd();
    return spawn(s);
}

// Every record the producer sends is defined to its last byte.
TEST(Memcheck, ProducerBesideAConsumer) {
    SKIP_WITHOUT_VALGRIND();
    Capture pout, perr, cout, cerr;
    const auto r = isolate([&] {
        const pid_t p = under_memcheck(producer(), pout, perr);
        // Only the producer is under memcheck. The consumer must be running before the first wait,
        // because the producer sends 20 records and blocks once ten are queued.
        const pid_t c = start(consumer(), cout.fd(), cerr.fd());
        const int sp = exit_code(wait_for(p));
        const int sc = exit_code(wait_for(c));
        std::printf("producer=%d consumer=%d\n", sp, sc);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "producer=0 consumer=0\n") << "99: memcheck errors";
    EXPECT_EQ(pout.text(), producer_lines(0));
    EXPECT_EQ(perr.text(), "");
    EXPECT_EQ(cout.text(), consumer_records(0, 20));
    EXPECT_EQ(cerr.text(), "");
}

// One way to make receives fail: setup runs inside isolate before the consumer and returns 0 on
// success, and err is the exact error output expected.
struct FirstReceiveFails {
    const char* name;
    int (*setup)();
    std::string err;
};

void PrintTo(const FirstReceiveFails& c, std::ostream* os) { *os << c.name; }

// The queue's message size of 600 exceeds the consumer's receive buffer, so a receive fails at
// once with "Message too long", even on an empty queue.
int large_queue() { return make_queue(kNom, 10, 600, 0666); }

class MemcheckFailedReceives : public ::testing::TestWithParam<FirstReceiveFails> {};

TEST_P(MemcheckFailedReceives, ShowAnEmptyTextAndReadNothingUninitialised) {
    SKIP_WITHOUT_VALGRIND();
    const FirstReceiveFails c = GetParam();
    Capture out, err;
    const auto r = isolate([&] {
        // Status 2 marks a failed setup, distinct from the 99 of memcheck, which the next line
        // passes on.
        if (c.setup() != 0) return 2;
        return exit_code(wait_for(under_memcheck(consumer(), out, err)));
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << " (99: memcheck errors)";
    // The first letter of the case name selects the expected code, the negated errno: EBADF gives
    // -9 for NoQueue, EMSGSIZE gives -90 for LargerMessages. A new case needs a name that fits
    // this choice.
    EXPECT_EQ(out.text(), repeat(consumer_turn(c.name[0] == 'N' ? -9 : -90, ""), 20));
    EXPECT_EQ(err.text(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemcheckFailedReceives,
    ::testing::Values(
        FirstReceiveFails{"NoQueue", forbid_queues,
                          "Classe Port Construteur: Too many open files\n" +
                              repeat("Classe Msg Function Recoit: Bad file descriptor\n", 20)},
        FirstReceiveFails{"LargerMessages", large_queue,
                          repeat("Classe Msg Function Recoit: Message too long\n", 20)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
