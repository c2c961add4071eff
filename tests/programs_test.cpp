// The producer and the consumer run as programs against queues prepared in a
// private IPC namespace: whole outputs, byte for byte, and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "sandbox.h"

using namespace sandbox;

namespace {

const char kNom[] = "/serveur";

struct Streams {
    Capture pout, perr, cout, cerr;
};

void expect_clean_exchange(const Streams& s) {
    EXPECT_EQ(s.pout.text(), producer_lines(0));
    EXPECT_EQ(s.perr.text(), "");
    EXPECT_EQ(s.cout.text(), consumer_records(0, 20));
    EXPECT_EQ(s.cerr.text(), "");
}

// Starts one program, waits until it blocks on the queue and prints what the
// queue and its output file hold then; starts the other, waits for both and
// prints their statuses and what is left queued.
int one_then_other(const Streams& s, bool producer_first) {
    const Capture& first_out = producer_first ? s.pout : s.cout;
    const pid_t first = producer_first ? start(producer(), s.pout.fd(), s.perr.fd())
                                       : start(consumer(), s.cout.fd(), s.cerr.fd());
    if (!wait_blocked(first)) return 10;
    std::printf("first blocked, depth=%ld, wrote %zu bytes\n", queue_depth(kNom),
                first_out.text().size());
    const pid_t second = producer_first ? start(consumer(), s.cout.fd(), s.cerr.fd())
                                        : start(producer(), s.pout.fd(), s.perr.fd());
    const int sf = wait_for(first);
    const int ss = wait_for(second);
    std::printf("first=%d second=%d depth=%ld\n", exit_code(sf), exit_code(ss),
                queue_depth(kNom));
    return 0;
}

TEST(Exchange, ConsumerFirstWaitsForTheProducer) {
    Streams s;
    const auto r = isolate([&s] { return one_then_other(s, false); });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status << r.out;
    EXPECT_EQ(r.out, "first blocked, depth=0, wrote 0 bytes\nfirst=0 second=0 depth=0\n");
    expect_clean_exchange(s);
}

TEST(Exchange, ProducerAloneBlocksAfterTenWithItsFileOutputUnwritten) {
    Streams s;
    const auto r = isolate([&s] { return one_then_other(s, true); });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status << r.out;
    EXPECT_EQ(r.out, "first blocked, depth=10, wrote 0 bytes\nfirst=0 second=0 depth=0\n");
    expect_clean_exchange(s);
}

// The records as they lie on the queue, taken off it directly while the
// producer runs: every one 500 bytes, priority 0, its text then zero bytes.
TEST(Exchange, ProducerRecordsAreWhole500ByteMessagesAtPriorityZero) {
    Capture pout, perr;
    const auto r = isolate([&] {
        const pid_t p = start(producer(), pout.fd(), perr.fd());
        if (!wait_blocked(p)) return 10;
        std::printf("blocked at depth=%ld\n", queue_depth(kNom));
        const mqd_t q = mq_open(kNom, O_RDONLY);
        if (q == static_cast<mqd_t>(-1)) return 11;
        for (int n = 0; n < 20; ++n) {
            char buf[1024];
            unsigned prio = 99;
            const ssize_t len = mq_receive(q, buf, sizeof buf, &prio);
            const bool same = len >= 0 && std::string(buf, static_cast<size_t>(len)) == record(n);
            std::printf("%d: len=%zd prio=%u %s\n", n, len, prio, same ? "as sent" : "differs");
        }
        std::printf("producer=%d depth=%ld\n", exit_code(wait_for(p)), queue_depth(kNom));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status << r.out;
    std::string want = "blocked at depth=10\n";
    for (int n = 0; n < 20; ++n) want += std::to_string(n) + ": len=500 prio=0 as sent\n";
    EXPECT_EQ(r.out, want + "producer=0 depth=0\n");
    EXPECT_EQ(pout.text(), producer_lines(0));
    EXPECT_EQ(perr.text(), "");
}

TEST(Exchange, ProducerOnATerminalShowsTheRecordItWaitsToSend) {
    Capture perr, cout, cerr;
    const auto r = isolate([&] {
        Terminal term;
        if (!open_terminal(term)) return 11;
        Spawn sp;
        sp.path = producer();
        sp.out = term.slave;
        sp.err = perr.fd();
        const pid_t p = spawn(sp);
        if (!wait_blocked(p)) return 10;
        std::printf("[while blocked]\n%s", drain(term).c_str());
        const pid_t c = start(consumer(), cout.fd(), cerr.fd());
        const int st = wait_for(p);
        wait_for(c);
        std::printf("[after]\n%s[status %d]\n", drain(term).c_str(), exit_code(st));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status;
    const std::string all = producer_lines(0);
    const std::string first = all.substr(0, all.find("'J'ai produit Automobile 11'"));
    const std::string shown = first.substr(0, first.rfind("Producteur"));
    EXPECT_EQ(r.out, "[while blocked]\n" + shown + "[after]\n" + first.substr(shown.size()) +
                         all.substr(first.size()) + "[status 0]\n");
    EXPECT_EQ(perr.text(), "");
}

TEST(Exchange, LeftoverAndForeignMessagesCountAmongTheTurns) {
    Streams s;
    const auto r = isolate([&s] {
        if (make_queue(kNom, 10, 500, 0666) != 0) return 2;
        // An interrupted run's record, then messages from some other sender.
        const std::string foreign[] = {record(12), "xyz", "", std::string("ab\0cd", 5)};
        for (const auto& m : foreign) {
            if (put(kNom, m, 0) != 0) return 3;
        }
        if (put(kNom, "urgent", 7) != 0) return 3;
        return one_then_other(s, false);
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status << r.out;
    // The five waiting messages take five turns; five records stay queued.
    EXPECT_EQ(r.out, "first blocked, depth=0, wrote 0 bytes\nfirst=0 second=0 depth=5\n");
    EXPECT_EQ(s.cout.text(), consumer_turn(6, "urgent") + consumer_turn(500, "Automobile 12") +
                                 consumer_turn(3, "xyz") + consumer_turn(0, "") +
                                 consumer_turn(5, "ab") + consumer_records(0, 15));
    EXPECT_EQ(s.cerr.text(), "");
    EXPECT_EQ(s.pout.text(), producer_lines(0));
    EXPECT_EQ(s.perr.text(), "");
}

// A program run alone where its calls fail: it still narrates all twenty
// turns at once, reports each failure and ends with status 0.
struct Failing {
    const char* name;
    bool is_producer;
    int (*setup)();
    std::string out;
    std::string err;
    int (*during)(pid_t) = nullptr;  // acts on the running program
};

void PrintTo(const Failing& f, std::ostream* os) { *os << f.name; }

int small_queue() { return make_queue(kNom, 10, 100, 0666); }
int large_queue() { return make_queue(kNom, 10, 511, 0666); }  // one over its buffer

int two_records() {
    if (make_queue(kNom, 10, 500, 0666) != 0) return 2;
    return put(kNom, record(0)) != 0 || put(kNom, record(1)) != 0 ? 3 : 0;
}

constexpr int kSkip = 77;

// Once the consumer has taken what was queued and waits for more, its own
// open queue (through a copy of its descriptor) turns non-blocking and a
// foreign message without NUL comes: every later receive fails at once.
int non_blocking_after_a_foreign_message(pid_t consumer) {
    if (!wait_blocked(consumer)) return 10;
    int target = -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(consumer) + "/fd", ec)) {
        if (std::filesystem::read_symlink(e.path(), ec) == kNom) {
            target = static_cast<int>(std::strtol(e.path().filename().c_str(), nullptr, 10));
        }
    }
    if (target < 0) return 11;
    // Called by number: Debian 12's C library declares its wrappers without C linkage.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, consumer, 0));
    const int q = pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (q < 0) {
        const int err = errno;
        std::printf("%s: %s\n", pidfd < 0 ? "pidfd_open" : "pidfd_getfd", std::strerror(err));
        return kSkip;
    }
    struct mq_attr a {};
    a.mq_flags = O_NONBLOCK;
    if (mq_setattr(q, &a, nullptr) != 0) return 12;
    close(q);
    close(pidfd);
    return put(kNom, "xyz") == 0 ? 0 : 13;
}

const std::string kBadDesc = "Bad file descriptor\n";
const std::string kTooLong = "Message too long\n";
const std::string kAgain = "Resource temporarily unavailable\n";

class FailingProgram : public ::testing::TestWithParam<Failing> {};

TEST_P(FailingProgram, NarratesTwentyTurnsAndExitsZero) {
    const Failing f = GetParam();
    Capture out, err;
    const auto r = isolate([&] {
        if (f.setup() != 0) return 2;
        const pid_t pid = start(f.is_producer ? producer() : consumer(), out.fd(), err.fd());
        const int d = f.during != nullptr ? f.during(pid) : 0;
        if (d != 0) return d;
        // The program's status is printed, so that the body's own status
        // (a skip among them) never comes from the program under test.
        std::printf("exit code %d\n", exit_code(wait_for(pid)));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    if (r.exited_with(kSkip)) {
        GTEST_SKIP() << "cannot take a copy of the program's descriptor here: " << r.out;
    }
    EXPECT_TRUE(r.exited_with(0)) << r.status;
    EXPECT_EQ(r.out, "exit code 0\n");
    EXPECT_EQ(out.text(), f.out);
    EXPECT_EQ(err.text(), f.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingProgram,
    ::testing::Values(
        Failing{"ProducerWithoutQueue", true, forbid_queues, producer_lines(-9),
                "Classe Port Construteur: Too many open files\n" +
                    repeat("Classe Port Function Envoie: " + kBadDesc, 20)},
        Failing{"ProducerOnSmallerMessages", true, small_queue, producer_lines(-90),
                repeat("Classe Port Function Envoie: " + kTooLong, 20)},
        Failing{"ConsumerWithoutQueue", false, forbid_queues, repeat(consumer_turn(-9, ""), 20),
                "Classe Port Construteur: Too many open files\n" +
                    repeat("Classe Msg Function Recoit: " + kBadDesc, 20)},
        Failing{"ConsumerOnLargerMessages", false, large_queue, repeat(consumer_turn(-90, ""), 20),
                repeat("Classe Msg Function Recoit: " + kTooLong, 20)},
        // The failed turns show the last message's own bytes, not what is left
        // of the longer record before it.
        Failing{"ConsumerFailingAfterAForeignMessage", false, two_records,
                consumer_records(0, 2) + consumer_turn(3, "xyz") +
                    repeat(consumer_turn(-11, "xyz"), 17),
                repeat("Classe Msg Function Recoit: " + kAgain, 17),
                non_blocking_after_a_foreign_message}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
