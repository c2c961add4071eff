// The child process handle, in private PID namespaces: whatever a fault would
// signal, it can only reach processes of the test itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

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
        Args a = args(probe().c_str(), "exit", "3");
        h.creer_pcs(a.at(0), a.at(1), a.at(2), a.at(3));
        const int st = h.attendre_pcs();
        print_status("returned", st);
        print_status("statut", h.statut);
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "returned: exited 3\nstatut: exited 3\n");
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

TEST(Pcs, FailedReplacementReportsOnceAndDuplicatesNoParentOutput) {
    const auto r = isolate([] {
        std::printf("buffered before the start\n");  // still in the buffer at the split
        Pcs h = started("/nonexistent/program");
        print_status("child", h.attendre_pcs());
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "buffered before the start\nchild: exited 127\n");
    EXPECT_EQ(r.err, "Classe Pcs Function Fork (exec): No such file or directory\n");
}

// Runs `test` in a process of its own beside a sentinel: a paused process
// that any stray signal from the test (such as a kill of pid -1) would end.
// Both run as an unprivileged user where that is possible. Prints whether the
// sentinel survived.
int beside_sentinel(const std::function<void()>& test) {
    if (setresgid(65534, 65534, 65534) == 0) setresuid(65534, 65534, 65534);
    Spawn s;
    s.path = probe();
    s.args = {"pause"};
    const pid_t sentinel = spawn(s);
    (void)std::fflush(nullptr);
    const pid_t tester = fork();
    if (tester == 0) {
        test();
        (void)std::fflush(nullptr);
        _exit(0);
    }
    print_status("tester", wait_for(tester));
    int st = 0;
    std::printf("sentinel %s\n", waitpid(sentinel, &st, WNOHANG) == 0 ? "alive" : "gone");
    kill(sentinel, SIGKILL);
    return 0;
}

TEST(Pcs, RefusedSplitLeavesMinusOneAndSignalsNothing) {
    const auto r = isolate([] {
        return beside_sentinel([] {
            const struct rlimit one {1, 1};
            setrlimit(RLIMIT_NPROC, &one);
            Pcs h = started(probe().c_str(), "exit", "0");
            std::printf("after start pid=%d\n", h.pid);
            h.attendre_pcs();
            std::printf("after wait pid=%d\n", h.pid);
            h.detruit_pcs();
        });
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(r.out, "after start pid=-1\nafter wait pid=-1\ntester: exited 0\nsentinel alive\n");
    EXPECT_EQ(r.err,
              "Classe Pcs Function Fork (Fork): Resource temporarily unavailable\n"
              "Classe Pcs Function Join: No child processes\n"
              "Classe Pcs Function Kill: No such process\n");
}

// detruit_pcs on handles that hold no live child of their own.
struct NoOwnChild {
    const char* name;
    void (*run)();
};

void PrintTo(const NoOwnChild& c, std::ostream* os) { *os << c.name; }

void never_started() {
    Pcs h;
    h.detruit_pcs();
}

void already_collected() {
    Pcs h = started(probe().c_str(), "exit", "0");
    h.attendre_pcs();
    h.detruit_pcs();
}

void collected_through_another_handle() {
    Pcs own = started(probe().c_str(), "exit", "0");
    Pcs other;  // holds -1: its wait takes whichever child ends first
    other.attendre_pcs();
    std::printf("other took own=%d\n", other.pid == own.pid);
    own.detruit_pcs();
}

class PcsDetruitWithoutOwnChild : public ::testing::TestWithParam<NoOwnChild> {};

TEST_P(PcsDetruitWithoutOwnChild, SignalsNothingAndSaysNoSuchProcess) {
    const NoOwnChild c = GetParam();
    const auto r = isolate([&c] { return beside_sentinel(c.run); });
    SKIP_UNLESS_RAN(r);
    const std::string took = c.run == collected_through_another_handle ? "other took own=1\n" : "";
    EXPECT_EQ(r.out, took + "tester: exited 0\nsentinel alive\n");
    EXPECT_EQ(r.err, "Classe Pcs Function Kill: No such process\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, PcsDetruitWithoutOwnChild,
                         ::testing::Values(NoOwnChild{"NeverStarted", never_started},
                                           NoOwnChild{"AlreadyCollected", already_collected},
                                           NoOwnChild{"CollectedThroughAnotherHandle",
                                                      collected_through_another_handle}),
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
