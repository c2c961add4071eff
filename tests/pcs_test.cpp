// The child process handle, in private PID namespaces: whatever a fault would
// signal, it can only reach processes of the test itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pcslib.h"
#include "sandbox.h"

using namespace sandbox;

namespace {

// Writable copies of the strings a handle is started with.
struct Args {
    std::string s[4];
    bool given[4];
    char* at(int i) { return given[i] ? s[i].data() : nullptr; }
};

Args args(const char* prog, const char* a1 = nullptr, const char* a2 = nullptr,
          const char* a3 = nullptr) {
    Args a;
    const char* v[4] = {prog, a1, a2, a3};
    for (int i = 0; i < 4; ++i) {
        a.given[i] = v[i] != nullptr;
        a.s[i] = v[i] ? v[i] : "";
    }
    return a;
}

// A handle started by the four-argument constructor.
Pcs started(const char* prog, const char* a1 = nullptr, const char* a2 = nullptr,
            const char* a3 = nullptr) {
    Args a = args(prog, a1, a2, a3);
    return Pcs(a.at(0), a.at(1), a.at(2), a.at(3));
}

void print_status(const char* label, int st) {
    if (WIFEXITED(st)) {
        std::printf("%s: exited %d\n", label, WEXITSTATUS(st));
    } else if (WIFSIGNALED(st)) {
        std::printf("%s: killed %d\n", label, WTERMSIG(st));
    } else if (WIFSTOPPED(st)) {
        std::printf("%s: stopped %d\n", label, WSTOPSIG(st));
    } else {
        std::printf("%s: status %d\n", label, st);
    }
}

struct ArgvCase {
    const char* name;
    const char* a1;
    const char* a2;
    const char* a3;
    const char* shown;  // after argv[0]
};

void PrintTo(const ArgvCase& c, std::ostream* os) { *os << c.name; }

class PcsArgv : public ::testing::TestWithParam<ArgvCase> {};

TEST_P(PcsArgv, ChildGetsProgramThenArgumentsUpToTheFirstNull) {
    const ArgvCase c = GetParam();
    const auto r = isolate([&c] {
        Pcs h = started(probe().c_str(), c.a1, c.a2, c.a3);
        const pid_t started = h.pid;
        const int st = h.attendre_pcs();
        print_status("child", st);
        std::printf("same pid=%d\n", h.pid == started && started > 0);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "argv[0]=" + probe() + "\n" + c.shown + "child: exited 0\nsame pid=1\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PcsArgv,
    ::testing::Values(ArgvCase{"NoArguments", nullptr, "b", "c", ""},
                      ArgvCase{"OneArgument", "a", nullptr, "c", "argv[1]=a\n"},
                      ArgvCase{"TwoArguments", "a", "b", nullptr, "argv[1]=a\nargv[2]=b\n"},
                      ArgvCase{"ThreeArguments", "a", "b", "c",
                               "argv[1]=a\nargv[2]=b\nargv[3]=c\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pcs, DefaultHandleStartedLaterReturnsTheExitStatus) {
    const auto r = isolate([] {
        Pcs h;
        std::printf("unstarted pid=%d statut=%d\n", h.pid, h.statut);
        Args a = args(probe().c_str(), "exit", "3");
        h.creer_pcs(a.at(0), a.at(1), a.at(2), a.at(3));
        const int st = h.attendre_pcs();
        print_status("returned", st);
        print_status("statut", h.statut);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "unstarted pid=-1 statut=0\nreturned: exited 3\nstatut: exited 3\n");
    EXPECT_EQ(r.err, "");
}

TEST(Pcs, SecondWaitIsReportedAndReturnsTheEarlierStatus) {
    const auto r = isolate([] {
        Pcs h = started(probe().c_str(), "exit", "5");
        print_status("first", h.attendre_pcs());
        print_status("second", h.attendre_pcs());
        std::printf("pid=%d\n", h.pid);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "first: exited 5\nsecond: exited 5\npid=-1\n");
    EXPECT_EQ(r.err, "Classe Pcs Function Join: No child processes\n");
}

TEST(Pcs, StoppedChildIsReturnedAsStoppedAndWaitedForAgain) {
    const auto r = isolate([] {
        Pcs h = started(probe().c_str(), "pause");
        const pid_t child = h.pid;
        kill(child, SIGSTOP);
        print_status("first", h.attendre_pcs());
        std::printf("same pid=%d\n", h.pid == child);
        h.detruit_pcs();  // a stopped child is still the handle's own
        print_status("second", h.attendre_pcs());
        std::printf("same pid=%d\n", h.pid == child);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "first: stopped 19\nsame pid=1\nsecond: killed 9\nsame pid=1\n");
    EXPECT_EQ(r.err, "");
}

TEST(Pcs, KillingAnEndedUncollectedChildIsSilent) {
    const auto r = isolate([] {
        Pcs h = started(probe().c_str(), "exit", "4");
        siginfo_t info{};
        // Until the child has ended, but leave it uncollected.
        waitid(P_PID, static_cast<id_t>(h.pid), &info, WEXITED | WNOWAIT);
        h.detruit_pcs();
        print_status("wait", h.attendre_pcs());
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "wait: exited 4\n");
    EXPECT_EQ(r.err, "");
}

// What the parent has buffered at the start stays in its buffer until it
// ends: a child whose replacement fails writes no second copy of it, and a
// child that runs writes its own output first.
struct BufferedCase {
    const char* name;
    std::string prog;
    std::string out;
    const char* err;
};

void PrintTo(const BufferedCase& c, std::ostream* os) { *os << c.name; }

class PcsStart : public ::testing::TestWithParam<BufferedCase> {};

TEST_P(PcsStart, LeavesTheParentsBufferedOutputInItsBuffer) {
    const BufferedCase c = GetParam();
    const auto r = isolate([&c] {
        std::printf("buffered before the start\n");  // still in the buffer at the split
        Pcs h = started(c.prog.c_str());
        print_status("child", h.attendre_pcs());
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PcsStart,
    ::testing::Values(BufferedCase{"FailedReplacementReportsOnce", "/nonexistent/program",
                                   "buffered before the start\nchild: exited 127\n",
                                   "Classe Pcs Function Fork (exec): No such file or directory\n"},
                      BufferedCase{"ChildThatPrintsWritesFirst", probe(),
                                   "argv[0]=" + probe() +
                                       "\nbuffered before the start\nchild: exited 0\n",
                                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Tests of detruit_pcs run beside a sentinel: a paused process that any stray
// signal from the tester (such as a kill of pid -1) would end. The tester and
// the sentinel run as an unprivileged user where there is one to switch to
// (root in the sandbox); the process that started them stays privileged, to
// hand a freed process id to a newcomer on the tester's request.

// Starts a process that only pauses (no program is run), optionally as the
// unprivileged user, and returns once it is sleeping in pause; -1 if it is not
// (how it ended, or that it is not asleep, is then printed under `label`).
pid_t paused(const char* label, bool unprivileged) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) == -1) return -1;
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (unprivileged) (void)become_nobody();
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    const bool said = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (pid <= 0) return -1;
    // Ready, then asleep: its state in /proc turns to S once it pauses.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (said && std::chrono::steady_clock::now() < end) {
        if (proc_state(pid) == 'S') return pid;
        usleep(1000);
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
        print_status((std::string(label) + " not ready").c_str(), st);
    } else {
        std::printf("%s not ready: not sleeping\n", label);
        kill(pid, SIGKILL);
    }
    return -1;
}

// Prints whether the caller's child pid is still there, or how it ended.
void report(const std::string& label, pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == 0) {
        std::printf("%s alive\n", label.c_str());
    } else {
        print_status((label + " gone").c_str(), st);
    }
}

// Asks of the privileged process beside the tester, over a socket.
class Beside {
public:
    Beside(int fd, std::string prog) : probe(std::move(prog)), fd_(fd) {}

    // The freed id `pid` goes to the next process the tester creates.
    bool next_pid(pid_t pid) { return ask(kNext, pid) == 0; }

    // A paused process of the unprivileged user gets the freed id `pid`; it
    // is a child of the privileged process, not of the tester. Returns its
    // id, or -1.
    pid_t stranger(pid_t pid) { return ask(kStranger, pid); }

    const std::string probe;  // the probe program, reachable by the tester

    enum Kind : std::uint8_t { kNext = 1, kStranger = 2 };
    struct Request {
        Kind kind;
        pid_t pid;
    };

private:
    pid_t ask(Kind kind, pid_t pid) {
        const Request q{kind, pid};
        pid_t answer = -1;
        if (write(fd_, &q, sizeof q) != static_cast<ssize_t>(sizeof q) ||
            read(fd_, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
            return -1;
        }
        return answer;
    }
    int fd_;
};

// Makes `pid` the next id handed out in this PID namespace.
bool reuse_next(pid_t pid) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1;
    last.close();
    return static_cast<bool>(last);
}

// Runs test in the tester beside the sentinel and serves its requests; prints
// how the tester ended and whether the sentinel and any stranger survived.
int beside_sentinel(void (*test)(Beside&)) {
    // Everything the tester runs must be reachable for the unprivileged user.
    const std::string prog = reachable_copy(probe());
    if (prog.empty()) {
        std::printf("cannot copy the probe where the tester can run it\n");
        return 20;
    }
    const pid_t sentinel = paused("sentinel", true);
    if (sentinel <= 0) return 21;
    int link[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) == -1) return 22;
    (void)std::fflush(nullptr);
    const pid_t tester = fork();
    if (tester == 0) {
        close(link[0]);
        (void)become_nobody();
        Beside b(link[1], prog);
        test(b);
        (void)std::fflush(nullptr);
        _exit(0);
    }
    close(link[1]);
    std::vector<pid_t> strangers;
    Beside::Request q{};
    while (read(link[0], &q, sizeof q) == static_cast<ssize_t>(sizeof q)) {
        pid_t answer = reuse_next(q.pid) ? 0 : -1;
        if (answer == 0 && q.kind == Beside::kStranger) {
            answer = paused("stranger", true);
            if (answer > 0) strangers.push_back(answer);
        }
        if (write(link[0], &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) break;
    }
    print_status("tester", wait_for(tester));
    report("sentinel", sentinel);
    for (const pid_t s : strangers) report("stranger", s);
    return 0;
}

// Printed by limit_processes where the process limit does not bind.
const char kLimitUnbound[] = "plain fork under the limit: not refused\n";

// Lowers the process limit to one process, then tells whether it binds here,
// from a plain fork tried under it and not from the handle under test: where
// it binds, the line names the fork's error. (The real root user is exempt.)
void limit_processes() {
    const struct rlimit one {1, 1};
    setrlimit(RLIMIT_NPROC, &one);
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    const int err = errno;
    if (pid > 0) {
        wait_for(pid);
        std::printf("%s", kLimitUnbound);
        return;
    }
    std::printf("plain fork under the limit: %s\n", std::strerror(err));
}

// Where a split is refused because of the process limit; the handle never had
// a child, so its next wait finds none.
void refused_split(Beside& b) {
    limit_processes();
    Pcs h = started(b.probe.c_str(), "exit", "0");
    std::printf("after start pid=%d\n", h.pid);
    h.attendre_pcs();
    std::printf("after wait pid=%d\n", h.pid);
    h.detruit_pcs();
}

void never_started(Beside&) {
    Pcs h;
    h.detruit_pcs();
}

// Collected by its own wait; its id then goes to a new child of the same
// process, which the handle must not mistake for its own.
void collected_then_id_reused_by_a_sibling(Beside& b) {
    Pcs h = started(b.probe.c_str(), "exit", "0");
    const pid_t gone = h.pid;
    h.attendre_pcs();
    if (!b.next_pid(gone)) {
        std::printf("cannot reuse id: ns_last_pid refused\n");
        return;
    }
    const pid_t sibling = paused("sibling", false);
    std::printf("sibling took the id=%d\n", sibling == gone);
    h.detruit_pcs();
    report("sibling", sibling);
    kill(sibling, SIGKILL);
}

// Collected through a handle that holds -1; its id then goes to a process
// that is no child of the tester at all.
void collected_elsewhere_then_id_reused_by_a_stranger(Beside& b) {
    Pcs own = started(b.probe.c_str(), "exit", "0");
    Pcs other;  // holds -1: its wait takes whichever child ends first
    other.attendre_pcs();
    std::printf("other took own=%d\n", other.pid == own.pid);
    const pid_t stranger = b.stranger(own.pid);
    std::printf("stranger took the id=%d\n", stranger == own.pid);
    own.detruit_pcs();
}

// Starts a paused child on h and waits for it until a timer interrupts the
// wait (a handler without SA_RESTART); h then holds -1. Returns the child.
pid_t wait_interrupted(const Beside& b, Pcs& h) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);
    Args a = args(b.probe.c_str(), "pause");
    h.creer_pcs(a.at(0), a.at(1), a.at(2), a.at(3));
    const pid_t child = h.pid;
    struct itimerval t {};
    t.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &t, nullptr);
    h.attendre_pcs();
    return child;
}

// An interrupted wait leaves pid at -1, yet the child is still the handle's
// own: it is killed, and nothing else is.
void interrupted_wait(Beside& b) {
    Pcs h;
    const pid_t child = wait_interrupted(b, h);
    std::printf("after interrupted wait pid=%d\n", h.pid);
    h.detruit_pcs();
    Pcs any;
    print_status("child", any.attendre_pcs());
    std::printf("same child=%d\n", any.pid == child);
}

// After an interrupted wait the handle holds -1, and its next wait takes
// another child: its own child is still its own, and only it is killed.
void wait_took_another_child(Beside& b) {
    Pcs h;
    const pid_t child = wait_interrupted(b, h);
    const Pcs other = started(b.probe.c_str(), "exit", "0");
    print_status("wait took", h.attendre_pcs());
    std::printf("took other=%d\n", h.pid == other.pid);
    h.detruit_pcs();
    kill(child, SIGTERM);  // dropped when the SIGKILL came first
    print_status("child", wait_for(child));
}

// Started again where the split is refused: the earlier child is no longer
// the handle's, and the handle's next wait takes any child. Once the earlier
// child is collected elsewhere, another one is left, which that wait must take
// (a wait for the earlier id would find no child).
void refused_restart(Beside& b) {
    Pcs h = started(b.probe.c_str(), "pause");
    const pid_t earlier = h.pid;
    const Pcs other = started(b.probe.c_str(), "exit", "7");
    limit_processes();
    Args a = args(b.probe.c_str(), "exit", "0");
    h.creer_pcs(a.at(0), a.at(1), a.at(2), a.at(3));
    std::printf("after start pid=%d\n", h.pid);
    h.detruit_pcs();
    kill(earlier, SIGTERM);  // dropped when a SIGKILL came first
    print_status("earlier child", wait_for(earlier));
    print_status("next wait", h.attendre_pcs());
    std::printf("took other=%d\n", h.pid == other.pid);
}

struct BesideCase {
    const char* name;
    void (*run)(Beside&);
    const char* out;  // before the tester's status
    const char* err;
    const char* after = "";  // after the sentinel's line
};

void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }

const char kNoSuchProcess[] = "Classe Pcs Function Kill: No such process\n";

class PcsDetruit : public ::testing::TestWithParam<BesideCase> {};

TEST_P(PcsDetruit, SignalsOnlyTheHandlesOwnUncollectedChild) {
    const BesideCase c = GetParam();
    const auto r = isolate([&c] { return beside_sentinel(c.run); });
    SKIP_UNLESS_RAN(r);
    if (r.out.find(kLimitUnbound) != std::string::npos) {
        // The limit binds every user but root: the tester stays root only
        // where the caller is root and may map no second user. That is the
        // caller's to say.
        ASSERT_FALSE(getuid() != 0 || may_map_a_second_user())
            << "the process limit did not bind, yet the tester could run as another user than root";
        GTEST_SKIP() << "the process limit does not bind here: the caller is root without CAP_SETUID "
                        "and CAP_SETGID, with no other user to switch to";
    }
    EXPECT_TRUE(r.exited_with(0)) << r.status << "\n" << r.out;
    EXPECT_EQ(r.out, std::string(c.out) + "tester: exited 0\nsentinel alive\n" + c.after);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PcsDetruit,
    ::testing::Values(
        BesideCase{"RefusedSplit", refused_split,
                   "plain fork under the limit: Resource temporarily unavailable\n"
                   "after start pid=-1\nafter wait pid=-1\n",
                   "Classe Pcs Function Fork (Fork): Resource temporarily unavailable\n"
                   "Classe Pcs Function Join: No child processes\n"
                   "Classe Pcs Function Kill: No such process\n"},
        BesideCase{"NeverStarted", never_started, "", kNoSuchProcess},
        BesideCase{"CollectedThenIdReusedByASibling", collected_then_id_reused_by_a_sibling,
                   "sibling took the id=1\nsibling alive\n", kNoSuchProcess},
        BesideCase{"CollectedElsewhereThenIdReusedByAStranger",
                   collected_elsewhere_then_id_reused_by_a_stranger,
                   "other took own=1\nstranger took the id=1\n", kNoSuchProcess,
                   "stranger alive\n"},
        BesideCase{"AfterAnInterruptedWait", interrupted_wait,
                   "after interrupted wait pid=-1\nchild: killed 9\nsame child=1\n",
                   "Classe Pcs Function Join: Interrupted system call\n"},
        BesideCase{"AfterItsWaitTookAnotherChild", wait_took_another_child,
                   "wait took: exited 0\ntook other=1\nchild: killed 9\n",
                   "Classe Pcs Function Join: Interrupted system call\n"},
        BesideCase{"RefusedRestart", refused_restart,
                   "plain fork under the limit: Resource temporarily unavailable\n"
                   "after start pid=-1\nearlier child: killed 15\nnext wait: exited 7\n"
                   "took other=1\n",
                   "Classe Pcs Function Fork (Fork): Resource temporarily unavailable\n"
                   "Classe Pcs Function Kill: No such process\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pcs, WaitOnAFailedHandleTakesAnyChild) {
    const auto r = isolate([] {
        Pcs own = started(probe().c_str(), "exit", "6");
        Pcs other;
        print_status("other", other.attendre_pcs());
        std::printf("took own=%d\n", other.pid == own.pid);
        // Reaped already: reported, and statut was never filled (0).
        print_status("own", own.attendre_pcs());
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "other: exited 6\ntook own=1\nown: exited 0\n");
    EXPECT_EQ(r.err, "Classe Pcs Function Join: No child processes\n");
}

}  // namespace
