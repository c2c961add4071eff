// The message port against real kernel queues, each test in its own IPC
// namespace.
#include <gtest/gtest.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ios>
#include <ostream>
#include <string>

#include "msglib.h"
#include "sandbox.h"

using sandbox::isolate;
using sandbox::make_queue;
using sandbox::forbid_queues;
using sandbox::put;

namespace {

char kNom[] = "/serveur";

// Prints a port's queue as the kernel holds it.
void describe(const char* label, const Port& p) {
    struct mq_attr a {};
    struct stat st {};
    if (mq_getattr(p.desc, &a) == -1 || fstat(p.desc, &st) == -1) {
        std::printf("%s: no queue\n", label);
        return;
    }
    std::printf("%s: maxmsg=%ld msgsize=%ld curmsgs=%ld mode=%03o\n", label, a.mq_maxmsg,
                a.mq_msgsize, a.mq_curmsgs, static_cast<unsigned>(st.st_mode & 07777));
}

// Receives one message and prints its length, priority and text.
void take(Port& p) {
    char buf[1024] = {};
    unsigned prio = 99;
    const int n = p.recoit(buf, sizeof buf, &prio);
    std::printf("recoit=%d prio=%u text=%.*s\n", n, prio, n > 0 ? n : 0, buf);
}

TEST(Port, FieldsAreTheDocumentedOnes) {
    const auto r = isolate([] {
        const Port p(kNom);
        std::printf("droits=%o nb_max=%d maxmsg=%ld msgsize=%ld flags=%ld curmsgs=%ld\n", p.droits,
                    p.nb_max, p.attr.mq_maxmsg, p.attr.mq_msgsize, p.attr.mq_flags,
                    p.attr.mq_curmsgs);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "droits=666 nb_max=10 maxmsg=10 msgsize=500 flags=0 curmsgs=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited_with(0));
}

TEST(Port, FirstCreatesSecondOpensSilently) {
    const auto r = isolate([] {
        umask(022);
        const Port first(kNom);
        describe("first", first);
        umask(077);
        const Port second(kNom);
        describe("second", second);
        std::printf("distinct=%d\n", first.desc != second.desc);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out,
              "first: maxmsg=10 msgsize=500 curmsgs=0 mode=644\n"
              "second: maxmsg=10 msgsize=500 curmsgs=0 mode=644\n"
              "distinct=1\n");
    EXPECT_EQ(r.err, "");
}

// A new queue gets droits (0666) less the creating process's umask.
struct CreationMode {
    mode_t umask;
    const char* mode;
};

void PrintTo(const CreationMode& c, std::ostream* os) { *os << std::oct << c.umask; }

class PortCreationMode : public ::testing::TestWithParam<CreationMode> {};

TEST_P(PortCreationMode, IsDroitsLessTheUmask) {
    const CreationMode c = GetParam();
    const auto r = isolate([&c] {
        umask(c.umask);
        const Port p(kNom);
        describe("port", p);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, std::string("port: maxmsg=10 msgsize=500 curmsgs=0 mode=") + c.mode + "\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Umasks, PortCreationMode,
                         ::testing::Values(CreationMode{000, "666"}, CreationMode{002, "664"},
                                           CreationMode{022, "644"}, CreationMode{077, "600"}),
                         [](const auto& info) {
                             char name[16];
                             (void)std::snprintf(name, sizeof name, "Umask%03o",
                                                 static_cast<unsigned>(info.param.umask));
                             return std::string(name);
                         });

TEST(Port, LeftoverQueueIsReusedWithItsAttributesAndMessages) {
    const auto r = isolate([] {
        if (make_queue(kNom, 3, 64, 0640) != 0 || put(kNom, "older", 0) != 0 ||
            put(kNom, "newer", 0) != 0) {
            return 2;
        }
        Port p(kNom);
        describe("port", p);
        take(p);
        take(p);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out,
              "port: maxmsg=3 msgsize=64 curmsgs=2 mode=640\n"
              "recoit=5 prio=0 text=older\n"
              "recoit=5 prio=0 text=newer\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited_with(0));
}

TEST(Port, SendAndReceiveKeepLengthPriorityAndOrder) {
    const auto r = isolate([] {
        Port p(kNom);
        char a[] = "low-1", b[] = "high", c[] = "low-2";
        std::printf("envoie=%d\n", p.envoie(a, 5, 0));
        std::printf("envoie=%d\n", p.envoie(b, 4, 7));
        std::printf("envoie=%d\n", p.envoie(c, 5, 0));
        take(p);
        take(p);
        take(p);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out,
              "envoie=0\nenvoie=0\nenvoie=0\n"
              "recoit=4 prio=7 text=high\n"
              "recoit=5 prio=0 text=low-1\n"
              "recoit=5 prio=0 text=low-2\n");
    EXPECT_EQ(r.err, "");
}

// Failures that leave the port usable: each is reported once under the
// operation's prefix, with the failed call's own error, and returned negated.
struct CallFailure {
    const char* name;
    long msgsize;         // of the queue prepared beforehand; 0: the port creates it
    unsigned long sendlen;  // 0: receive instead
    unsigned prio;
    unsigned long recvlen;
    const char* out;
    const char* err;
};

void PrintTo(const CallFailure& c, std::ostream* os) { *os << c.name; }

class PortCallFailure : public ::testing::TestWithParam<CallFailure> {};

TEST_P(PortCallFailure, IsReportedAndReturnedNegated) {
    const CallFailure c = GetParam();
    const auto r = isolate([&c] {
        if (c.msgsize != 0 && make_queue(kNom, 10, c.msgsize, 0666) != 0) return 2;
        Port p(kNom);
        if (c.sendlen == 0 && put(kNom, "x", 0) != 0) return 3;
        static char buf[1024];
        if (c.sendlen != 0) {
            std::printf("envoie=%d\n", p.envoie(buf, c.sendlen, c.prio));
        } else {
            std::printf("recoit=%d\n", p.recoit(buf, c.recvlen, nullptr));
        }
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited_with(0)) << r.status;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortCallFailure,
    ::testing::Values(
        CallFailure{"SendLongerThan500", 0, 501, 0, 0, "envoie=-90\n",
                    "Classe Port Function Envoie: Message too long\n"},
        CallFailure{"SendOnSmallerQueue", 100, 500, 0, 0, "envoie=-90\n",
                    "Classe Port Function Envoie: Message too long\n"},
        CallFailure{"SendAtPriorityLimit", 0, 10, MQ_PRIO_MAX, 0, "envoie=-22\n",
                    "Classe Port Function Envoie: Invalid argument\n"},
        CallFailure{"ReceiveBelowMessageSize", 0, 0, 0, 499, "recoit=-90\n",
                    "Classe Msg Function Recoit: Message too long\n"},
        CallFailure{"ReceiveFromLargerQueue", 600, 0, 0, 510, "recoit=-90\n",
                    "Classe Msg Function Recoit: Message too long\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A close that fails as the process's first report: writing the report to a
// write-only standard error changes errno (glibc's first perror does), and
// the result must still be the close's own error.
TEST(Port, FailedCloseReturnsItsOwnError) {
    const auto r = isolate([] {
        Port p(kNom);
        mq_close(p.desc);  // closed behind the port's back
        std::printf("detruit=%d\n", p.detruit());
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "detruit=-9\n");
    EXPECT_EQ(r.err, "Classe Port Destructeur: Bad file descriptor\n");
}

TEST(Port, InterruptedReceiveReturnsItsOwnError) {
    const auto r = isolate([] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: the receive gives up
        Port p(kNom);
        struct itimerval t {};
        t.it_value.tv_usec = 50000;
        setitimer(ITIMER_REAL, &t, nullptr);
        char buf[510];
        std::printf("recoit=%d\n", p.recoit(buf, sizeof buf, nullptr));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "recoit=-4\n");
    EXPECT_EQ(r.err, "Classe Msg Function Recoit: Interrupted system call\n");
}

// Both opens refused: one constructor report naming the cause, then every
// operation fails on the bad descriptor under its own prefix.
struct OpenFailure {
    const char* name;
    const char* cause;
    int (*setup)(char* nom);  // prepares the refusal; returns non-zero to skip
    const char* nom;
};

constexpr int kSkip = 77;

int no_setup(char*) { return 0; }

int zero_queue_limit(char*) { return forbid_queues() == 0 ? 0 : 2; }

int foreign_private_queue(char* nom) {
    if (make_queue(nom, 10, 500, 0600) != 0) return 2;
    // Become another, unprivileged user; impossible where only one id is mapped.
    if (!sandbox::become_nobody()) return kSkip;
    return 0;
}

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class PortOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(PortOpenFailure, LeavesAFailedPortThatReportsEveryCall) {
    const OpenFailure c = GetParam();
    const auto r = isolate([&c] {
        static char nom[400];
        (void)std::snprintf(nom, sizeof nom, "%s", c.nom);
        const int s = c.setup(nom);
        if (s != 0) return s;
        Port p(nom);
        char buf[510] = {};
        std::printf("desc=%d\n", p.desc);
        std::printf("envoie=%d\n", p.envoie(buf, TAILLE_MAX, 0));
        std::printf("recoit=%d\n", p.recoit(buf, sizeof buf, nullptr));
        std::printf("detruit=%d\n", p.detruit());
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    if (r.exited_with(kSkip)) GTEST_SKIP() << "cannot switch to another user here";
    EXPECT_TRUE(r.exited_with(0)) << r.status;
    EXPECT_EQ(r.out, "desc=-1\nenvoie=-9\nrecoit=-9\ndetruit=-9\n");
    EXPECT_EQ(r.err, std::string("Classe Port Construteur: ") + c.cause +
                         "\n"
                         "Classe Port Function Envoie: Bad file descriptor\n"
                         "Classe Msg Function Recoit: Bad file descriptor\n"
                         "Classe Port Destructeur: Bad file descriptor\n");
}

const std::string kLongName = "/" + std::string(300, 'q');

INSTANTIATE_TEST_SUITE_P(
    Cases, PortOpenFailure,
    ::testing::Values(
        OpenFailure{"QueueResourceLimitZero", "Too many open files", zero_queue_limit, "/serveur"},
        OpenFailure{"ForeignPrivateQueue", "Permission denied", foreign_private_queue, "/serveur"},
        OpenFailure{"NameWithoutSlash", "Invalid argument", no_setup, "serveur"},
        OpenFailure{"NameTooLong", "File name too long", no_setup, kLongName.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Port, DetruitClosesButTheQueueAndItsMessagesStay) {
    const auto r = isolate([] {
        umask(022);
        Port p(kNom);
        char msg[] = "kept";
        std::printf("envoie=%d\n", p.envoie(msg, 4, 0));
        std::printf("detruit=%d\n", p.detruit());
        Port again(kNom);
        describe("again", again);
        take(again);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out,
              "envoie=0\ndetruit=0\n"
              "again: maxmsg=10 msgsize=500 curmsgs=1 mode=644\n"
              "recoit=4 prio=0 text=kept\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
