// The message port against real kernel queues, each test in its own IPC
// namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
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

// Lets queues of this IPC namespace take messages of `size` bytes: raises its
// fs.mqueue.msgsize_max (each IPC namespace has its own) where it is lower.
// Returns 0, or the error of the refused read or write.
int allow_messages_of(long size) {
    const char* path = "/proc/sys/fs/mqueue/msgsize_max";
    std::ifstream in(path);
    long now = 0;
    if (!(in >> now)) return EIO;
    if (now >= size) return 0;
    const std::string text = std::to_string(size);
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    close(fd);
    return written ? 0 : err;
}

// Whether this process is in the machine's own user namespace, whose map is
// the whole identity.
bool in_initial_user_namespace() {
    std::ifstream map("/proc/self/uid_map");
    long long inside = -1, outside = -1, count = -1;
    map >> inside >> outside >> count;
    return inside == 0 && outside == 0 && count == 4294967295LL;
}

constexpr int kSkip = 77;

// A message of any length the queue takes comes back whole, and recoit
// returns its own length: also past 32 KiB and 64 KiB, which a signed or an
// unsigned 16-bit count would cut.
struct WholeMessage {
    const char* name;
    long msgsize;  // of the queue prepared beforehand; 0: the port creates it
    size_t len;
};

void PrintTo(const WholeMessage& c, std::ostream* os) { *os << c.name; }

class PortWholeMessage : public ::testing::TestWithParam<WholeMessage> {};

TEST_P(PortWholeMessage, ComesBackWithItsOwnLength) {
    const WholeMessage c = GetParam();
    const auto r = isolate([&c] {
        if (c.msgsize != 0) {
            const int refused = allow_messages_of(c.msgsize);
            if (refused != 0) {
                std::printf("cannot raise fs.mqueue.msgsize_max to %ld: %s\n", c.msgsize,
                            std::strerror(refused));
                // The machine's own root is never refused: only a kernel that
                // keeps a user namespace's root from its IPC namespace's
                // limits may be.
                const bool denied = refused == EACCES || refused == EPERM;
                return denied && !in_initial_user_namespace() ? kSkip : 2;
            }
            const int made = make_queue(kNom, 1, c.msgsize, 0666);
            if (made != 0) {
                std::printf("make_queue: %s\n", std::strerror(-made));
                return 2;
            }
        }
        Port p(kNom);
        std::string msg(c.len, '\0');
        for (size_t i = 0; i < c.len; ++i) msg[i] = static_cast<char>('a' + i % 26);
        std::printf("envoie=%d\n", p.envoie(msg.data(), msg.size(), 3));
        // Room for one message of the queue's size.
        std::string buf(c.msgsize != 0 ? static_cast<size_t>(c.msgsize) : TAILLE_MAX, '\0');
        unsigned prio = 0;
        const int n = p.recoit(buf.data(), buf.size(), &prio);
        std::printf("recoit=%d prio=%u bytes %s\n", n, prio,
                    buf.compare(0, c.len, msg) == 0 ? "as sent" : "differ");
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    // Skipped under continuous integration too: the refusal is the kernel's
    // rule for user namespaces, and the run as the machine's own root, which
    // is never refused, still checks these rows.
    if (r.exited_with(kSkip)) {
        // The machine's own root with CAP_SYS_ADMIN gets no user namespace of
        // its own: that is the caller's to say, not the sandbox's.
        ASSERT_FALSE(geteuid() == 0 && sandbox::holds(CAP_SYS_ADMIN) && in_initial_user_namespace())
            << "refused a user namespace's limit, yet the caller is the machine's root: " << r.out;
        GTEST_SKIP() << "the kernel keeps this user namespace's root from the message size "
                        "limit of its own IPC namespace: "
                     << r.out;
    }
    EXPECT_TRUE(r.exited_with(0)) << r.status << "\n" << r.out;
    EXPECT_EQ(r.out, "envoie=0\nrecoit=" + std::to_string(c.len) + " prio=3 bytes as sent\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PortWholeMessage,
    ::testing::Values(WholeMessage{"Empty", 0, 0}, WholeMessage{"RecordOnItsOwnQueue", 0, 500},
                      WholeMessage{"Over32KiB", 40000, 40000},
                      WholeMessage{"Over64KiB", 70000, 70000}),
    [](const auto& info) { return std::string(info.param.name); });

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
    if (r.exited_with(kSkip)) {
        // Whether a second user is there to become is the caller's to say.
        ASSERT_FALSE(sandbox::may_map_a_second_user())
            << "cannot switch to another user, yet the caller holds CAP_SETUID and CAP_SETGID";
        GTEST_SKIP() << sandbox::kNoSecondUser;
    }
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
