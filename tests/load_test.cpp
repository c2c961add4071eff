// The exchange under load, under faults and against hostile queue contents.
#include <gtest/gtest.h>
#include <signal.h>

#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostile.h"
#include "sandbox.h"

using namespace sandbox;

namespace {

// Runs the launcher, producer and consumer as real processes and checks which records come out of
// the shared queue when many compete for it, when one is killed, or when it holds foreign
// messages. The load and fault scenarios run inside isolate, print exit codes and queue depth
// there, and have that text compared afterwards through r. Captures are created before isolate, so
// the programs' own output can still be read once it has returned. A nonzero return from a fault
// scenario tells which process did not reach its blocked state.
const char kNom[] = "/serveur";

TEST(Load, SixteenLaunchersShareOneQueueAndLoseNothing) {
    constexpr int kRuns = 16;
    std::vector<std::unique_ptr<Capture>> out, err;
    for (int i = 0; i < kRuns; ++i) {
        out.push_back(std::make_unique<Capture>());
        err.push_back(std::make_unique<Capture>());
    }
    const auto r = isolate([&] {
        std::vector<pid_t> launchers;
        for (int i = 0; i < kRuns; ++i) {
            Spawn s;
            s.path = launcher();
            s.cwd = programs_dir();
            s.out = out[i]->fd();
            s.err = err[i]->fd();
            launchers.push_back(spawn(s));
        }
        int ended_zero = 0;
        // Waiting starts only after all 16 launchers have been spawned, so their runs can overlap.
        // The comparison adds 1 for each launcher that exited with 0.
        for (const pid_t q : launchers) ended_zero += exit_code(wait_for(q)) == 0;
        std::printf("ended with 0: %d, depth=%ld\n", ended_zero, queue_depth(kNom));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status << r.err;
    EXPECT_EQ(r.out, "ended with 0: 16, depth=0\n");

    // Every line is one of the four narration lines; codes are 0 or 500.
    std::map<std::string, int> consumed;
    int produced = 0, sent = 0, received = 0, other = 0;
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(err[i]->text(), "") << "launcher " << i;
        std::istringstream lines(out[i]->text());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("'J'ai produit Automobile ", 0) == 0) {
                ++produced;
            } else if (line == "Producteur -- Code de retour =  0'") {
                ++sent;
            } else if (line == "Consommateur --- Code de retour =  500'") {
                ++received;
            } else if (line.rfind("'J'ai consomme ", 0) == 0) {
                // The whole line is the key, so the same record number read by consumers of
                // different launchers adds to one count.
                ++consumed[line];
            } else {
                ++other;
                ADD_FAILURE() << "unexpected line: " << line;
            }
        }
    }
    // Totals are summed over all launchers, 20 * 16 = 320, because a consumer may take a record
    // sent by another launcher's producer.
    EXPECT_EQ(produced, 20 * kRuns);
    EXPECT_EQ(sent, 20 * kRuns);
    EXPECT_EQ(received, 20 * kRuns);
    EXPECT_EQ(other, 0);
    // This must come before the loop below: operator[] inserts a missing key with count 0, which
    // would hide an absent record from the size check.
    EXPECT_EQ(consumed.size(), 20u);
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(consumed["'J'ai consomme Automobile " + std::to_string(n) + "'"], kRuns)
            << "record " << n;
    }
}

// Kills a producer blocked on the full queue: the ten records it had sent
// stay, whole and in order, for the next consumer.
int kill_blocked_producer() {
    // Descriptors 1 and 2 belong to the isolated process, so anything this producer managed to
    // write would appear in r.out or r.err.
    const pid_t p = start(producer(), 1, 2);
    if (!wait_blocked(p)) return 10;
    kill(p, SIGKILL);
    const int st = wait_for(p);
    // A death by signal shows as 1000 plus the signal number: SIGKILL is 9, hence the expected
    // 1009.
    std::printf("producer: %d, depth=%ld\n", exit_code(st), queue_depth(kNom));
    return 0;
}

TEST(Faults, KilledProducerLeavesItsSentRecordsForTheNextConsumer) {
    Capture cout, cerr, pout, perr;
    const auto r = isolate([&] {
        if (kill_blocked_producer() != 0) return 10;
        const pid_t c = start(consumer(), cout.fd(), cerr.fd());
        if (!wait_blocked(c)) return 11;  // took the ten, waits for more
        // Started only once the consumer has emptied the queue. The consumer takes 20 records in
        // all: the ten left over, then 0 to 9 of this producer. The remaining ten fit in the
        // queue, so the producer ends too and depth stays at 10.
        const pid_t p = start(producer(), pout.fd(), perr.fd());
        const int sc = wait_for(c);
        const int sp = wait_for(p);
        std::printf("consumer=%d producer=%d depth=%ld\n", exit_code(sc), exit_code(sp),
                    queue_depth(kNom));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status;
    // The killed producer's output was still in its buffer: it is lost with it.
    EXPECT_EQ(r.out,
              "producer: 1009, depth=10\n"
              "consumer=0 producer=0 depth=10\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cout.text(), consumer_records(0, 10) + consumer_records(0, 10));
    EXPECT_EQ(cerr.text(), "");
    EXPECT_EQ(pout.text(), producer_lines(0));
}

TEST(Faults, KilledConsumerLeavesTheRestQueuedForTheNextOne) {
    Capture pout, perr, cout, cerr;
    const auto r = isolate([&] {
        if (kill_blocked_producer() != 0) return 10;
        // The first consumer shows its turns on a terminal as it goes.
        Terminal term;
        if (!open_terminal(term)) return 11;
        // Output to a terminal is flushed line by line, so the records can be read while the
        // consumer is still blocked. In a file they would sit in its buffer and be lost with the
        // kill.
        const pid_t c1 = start(consumer(), term.slave, 2);
        if (!wait_blocked(c1)) return 12;
        const std::string shown = drain(term);
        std::printf("first consumer showed %s\n",
                    shown == consumer_records(0, 10) ? "records 0 to 9" : shown.c_str());
        // Stopped, it no longer waits on the queue; the producer fills it again.
        stop(c1);
        const pid_t p = start(producer(), pout.fd(), perr.fd());
        // With nobody receiving, the producer blocks after records 0 to 9 and still has 10 to 19
        // to send.
        if (!wait_blocked(p)) return 13;
        std::printf("depth=%ld\n", queue_depth(kNom));
        // SIGKILL ends a stopped process without resuming it, so this consumer cannot take a
        // record on its way out.
        kill(c1, SIGKILL);
        const int s1 = wait_for(c1);
        std::printf("first consumer: %d\n", exit_code(s1));
        // Each record it takes frees a place for the blocked producer, so it reads 0 to 9 from the
        // queue, then 10 to 19 as they arrive, and leaves depth 0.
        const pid_t c2 = start(consumer(), cout.fd(), cerr.fd());
        const int sc = wait_for(c2);
        const int sp = wait_for(p);
        std::printf("second consumer=%d producer=%d depth=%ld\n", exit_code(sc), exit_code(sp),
                    queue_depth(kNom));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status << r.out;
    EXPECT_EQ(r.out,
              "producer: 1009, depth=10\n"
              "first consumer showed records 0 to 9\n"
              "depth=10\n"
              "first consumer: 1009\n"
              "second consumer=0 producer=0 depth=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cout.text(), consumer_records(0, 20));
    EXPECT_EQ(cerr.text(), "");
    EXPECT_EQ(pout.text(), producer_lines(0));
    EXPECT_EQ(perr.text(), "");
}

TEST(Hostile, ConsumerShowsForeignMessagesInPriorityOrderWithinTheirBytes) {
    // The empty list means no wrapper command: the consumer runs directly, whereas the memcheck
    // tests pass a valgrind command line here.
    const HostileRun h = run_hostile({});
    SKIP_UNLESS_RAN(h);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.out.size(), h.expected.size());
    // Compared as a plain condition, so a mismatch prints this message and not both texts; the
    // size check above gives the first clue.
    EXPECT_TRUE(h.out == h.expected) << "consumer output differs from the expected turns";
}

}  // namespace
