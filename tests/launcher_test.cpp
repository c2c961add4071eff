// The launcher runs the whole exchange from its working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

using namespace sandbox;

namespace {

const char kNom[] = "/serveur";
const std::string kExecFailed = "Classe Pcs Function Fork (exec): No such file or directory\n";
// What the exchange target's command says first, with and without a private
// IPC namespace.
const char kPrivate[] =
    "exchange: on a fresh /serveur, in a private IPC namespace (unshare --ipc): "
    "the machine's own queue is left as it is\n";
const char kRefused[] =
    "exchange: no private IPC namespace here (unshare --ipc: unshare failed: Operation not "
    "permitted): on the machine's own /serveur, as it stands\n";

pid_t launch(const std::string& cwd, const Capture& out, const Capture& err) {
    Spawn s;
    s.path = launcher();
    s.cwd = cwd;
    s.out = out.fd();
    s.err = err.fd();
    return spawn(s);
}

// A private, empty directory holding links to the named programs only.
std::string directory_with(const std::vector<std::string>& programs) {
    const std::string scratch = private_dir();
    if (scratch.empty()) return "";
    std::string dir = scratch + "/run";
    mkdir(dir.c_str(), 0755);
    for (const auto& p : programs) {
        std::string target = programs_dir();
        target += "/" + p;
        std::string link = dir;
        link += "/" + p;
        if (symlink(target.c_str(), link.c_str()) == -1) return "";
    }
    return dir;
}

// The launcher's children, ended ones included until it collects them.
std::vector<pid_t> children(pid_t parent) {
    std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                    "/children");
    std::vector<pid_t> pids;
    pid_t child = 0;
    while (f >> child) pids.push_back(child);
    return pids;
}

// Waits until one of parent's children sleeps on the queue; returns its pid.
pid_t blocked_child(pid_t parent) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < end) {
        for (const pid_t child : children(parent)) {
            if (wait_blocked(child, 1)) return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// Waits until the missing program's report is written, the child that wrote
// it has ended (collected, or a zombie), and the launcher has settled: ended,
// or asleep in a wait. Once the reporting child is a zombie its parent has
// been woken, so a launcher seen in a wait after that waits for the next
// child, not for the ended one.
bool settled(pid_t launcher, pid_t blocked, const Capture& err) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < end) {
        bool others_ended = err.text() == kExecFailed;
        for (const pid_t child : children(launcher)) {
            if (child != blocked && proc_state(child) != 'Z') others_ended = false;
        }
        if (others_ended) {
            const char st = proc_state(launcher);
            if (st == 'Z' || st == '\0' || wchan(launcher) == "do_wait") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The launcher's children in the order it started them, each with its state
// and its argument vector (none once it has ended).
std::string describe_children(pid_t parent) {
    std::string s;
    for (const pid_t child : children(parent)) {
        std::ifstream f("/proc/" + std::to_string(child) + "/cmdline");
        std::string argv;
        for (std::string arg; std::getline(f, arg, '\0');) argv += "[" + arg + "]";
        s += std::string("child ") + proc_state(child) + " argv=" + argv + "\n";
    }
    return s;
}

bool exchange_in_blocks(const std::string& out) {
    const std::string p = producer_lines(0), c = consumer_records(0, 20);
    return out == p + c || out == c + p;
}

TEST(Quarel, RunsTheWholeExchangeTwiceOnTheSameQueue) {
    Capture out[2], err[2];
    const auto r = isolate([&] {
        for (int run = 0; run < 2; ++run) {
            const int st = wait_for(launch(programs_dir(), out[run], err[run]));
            std::printf("run %d: status=%d depth=%ld\n", run, exit_code(st), queue_depth(kNom));
        }
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status;
    // The queue is created by the first run and found, empty, by the second.
    EXPECT_EQ(r.out, "run 0: status=0 depth=0\nrun 1: status=0 depth=0\n");
    for (int run = 0; run < 2; ++run) {
        // Into a file, each child's narration leaves its buffer as one block.
        EXPECT_TRUE(exchange_in_blocks(out[run].text())) << out[run].text();
        EXPECT_EQ(err[run].text(), "");
    }
}

// The build's own run command: `cmake --build <build> --target exchange`, in
// this build tree, and in a fresh one, where it builds the three programs
// first.
struct ExchangeTree {
    const char* name;
    bool fresh;
};

void PrintTo(const ExchangeTree& c, std::ostream* os) { *os << c.name; }

class QuarelExchangeTarget : public ::testing::TestWithParam<ExchangeTree> {};

TEST_P(QuarelExchangeTarget, RunsItInTheProgramsDirectory) {
    const ExchangeTree c = GetParam();
    const std::string tree = c.fresh ? private_dir_path() + "/fresh" : SERVEUR_BUILD_DIR;
    Capture configured, out, err;
    const auto r = isolate([&] {
        if (c.fresh) {
            if (private_dir().empty()) return 2;
            Spawn conf;
            conf.path = SERVEUR_CMAKE;
            conf.args = {"-S", SERVEUR_SOURCE_DIR, "-B", tree, "-G", SERVEUR_GENERATOR,
                         std::string("-DCMAKE_CXX_COMPILER=") + SERVEUR_CXX, "-DSERVEUR_TESTS=OFF"};
            conf.out = configured.fd();
            conf.err = configured.fd();
            if (exit_code(wait_for(spawn(conf))) != 0) return 3;
        }
        Spawn s;
        s.path = SERVEUR_CMAKE;
        s.args = {"--build", tree, "--target", "exchange"};
        s.out = out.fd();
        s.err = err.fd();
        const int st = wait_for(spawn(s));
        std::printf("status=%d depth=%ld\n", exit_code(st), queue_depth(kNom));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status << configured.text();
    // The run had a private IPC namespace of its own: the test's has no queue.
    EXPECT_EQ(r.out, "status=0 depth=-1\n");
    // Around the build tool's own progress lines, the whole exchange, run in
    // the programs' directory.
    const std::string o = out.text();
    const std::string ran = "Running Quarel in " + tree + "/bin\n";
    const size_t at = o.find(ran);
    ASSERT_NE(at, std::string::npos) << o;
    const size_t lines = producer_lines(0).size() + consumer_records(0, 20).size();
    EXPECT_TRUE(exchange_in_blocks(o.substr(at + ran.size(), lines))) << o;
    EXPECT_EQ(err.text(), kPrivate);
}

INSTANTIATE_TEST_SUITE_P(Trees, QuarelExchangeTarget,
                         ::testing::Values(ExchangeTree{"ThisBuildTree", false},
                                           ExchangeTree{"FreshBuildTree", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exchange target's command (launcher/exchange.sh) where someone left a
// "/serveur" of another size: 3 messages of 64 bytes, mode 0600, on which
// Fervane's every send fails and Tolvisse waits for ever. With a private IPC
// namespace the run never sees it; where none can be had (CAP_SYS_ADMIN taken
// away, so that `unshare --ipc` is refused) the run is on the queue as it
// stands, and the time limit ends it with what to do. Without a queue left,
// the refused case runs the exchange on the test's own, saying so.
struct LeftQueueCase {
    const char* name;
    bool left;     // a /serveur of 3 messages of 64 bytes is there first
    bool refused;  // no private IPC namespace can be had
};

void PrintTo(const LeftQueueCase& c, std::ostream* os) { *os << c.name; }

class ExchangeCommand : public ::testing::TestWithParam<LeftQueueCase> {};

TEST_P(ExchangeCommand, ShowsTheExchangeOrEndsByItsLimit) {
    const LeftQueueCase c = GetParam();
    const bool hangs = c.left && c.refused;
    Capture out, err;
    const auto r = isolate([&] {
        if (c.left) {
            if (make_queue(kNom, 3, 64, 0600) != 0) return 2;
            for (int i = 0; i < 3; ++i) {
                if (put(kNom, std::string(64, 'x')) != 0) return 3;
            }
        }
        Spawn s;
        s.path = "/usr/bin/env";
        if (c.refused) {
            s.path = "/usr/bin/setpriv";
            s.args = {"--inh-caps=-sys_admin", "--ambient-caps=-sys_admin", "--bounding-set=-sys_admin",
                      "--", "env"};
        }
        // A short limit where the run must reach it; the default elsewhere.
        if (hangs) s.args.emplace_back("SERVEUR_EXCHANGE_LIMIT=5");
        for (const std::string& a : {std::string("bash"), std::string(SERVEUR_SOURCE_DIR) + "/launcher/exchange.sh",
                                     programs_dir()}) {
            s.args.push_back(a);
        }
        s.out = out.fd();
        s.err = err.fd();
        const int st = wait_for(spawn(s));
        std::printf("status=%d depth=%ld\n", exit_code(st), queue_depth(kNom));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status;
    if (hangs) {
        // Tolvisse took the three foreign messages, then waited until the
        // limit ended it, its narration unwritten; Fervane's every send failed.
        EXPECT_EQ(r.out, "status=124 depth=0\n");
        EXPECT_EQ(out.text(), producer_lines(-90));
        EXPECT_EQ(err.text(), kRefused + repeat("Classe Port Function Envoie: Message too long\n", 20) +
                                  "exchange: Quarel had not ended after 5 s, and was ended with its children.\n"
                                  "A /serveur left behind with other attributes makes a program wait for "
                                  "ever: how to see it and remove it is in " +
                                  std::string(SERVEUR_SOURCE_DIR) + "/doc/queue-left-behind.md\n");
        return;
    }
    // The left queue, when there is one, is as it was: the run had its own.
    EXPECT_EQ(r.out, c.left ? "status=0 depth=3\n" : "status=0 depth=0\n");
    EXPECT_TRUE(exchange_in_blocks(out.text())) << out.text();
    EXPECT_EQ(err.text(), c.refused ? kRefused : kPrivate);
}

INSTANTIATE_TEST_SUITE_P(LeftQueue, ExchangeCommand,
                         ::testing::Values(LeftQueueCase{"LeftQueuePrivateNamespace", true, false},
                                           LeftQueueCase{"NoQueueNamespaceRefused", false, true},
                                           LeftQueueCase{"LeftQueueNamespaceRefused", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Quarel, WithoutItsProgramsBothChildrenReportAndItEndsZero) {
    Capture out, err;
    const auto r = isolate([&] {
        const std::string dir = directory_with({});
        if (dir.empty()) return 2;
        const int st = wait_for(launch(dir, out, err));
        std::printf("status=%d depth=%ld\n", exit_code(st), queue_depth(kNom));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status;
    EXPECT_EQ(r.out, "status=0 depth=-1\n");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), kExecFailed + kExecFailed);
}

// One program missing: the other child waits for a peer, and the launcher
// ends once that peer has been run by hand.
struct OneMissing {
    const char* name;
    const char* present;
    const char* by_hand;
    const char* children;  // once the launcher waits for the blocked one
};

void PrintTo(const OneMissing& c, std::ostream* os) { *os << c.name; }

class QuarelOneMissing : public ::testing::TestWithParam<OneMissing> {};

TEST_P(QuarelOneMissing, EndsOnceThePeerIsRunByHand) {
    const OneMissing c = GetParam();
    Capture out, err, hand_out, hand_err;
    const auto r = isolate([&] {
        const std::string dir = directory_with({c.present});
        if (dir.empty()) return 2;
        const pid_t q = launch(dir, out, err);
        const pid_t blocked = blocked_child(q);
        if (blocked <= 0) return 10;
        if (!settled(q, blocked, err)) return 11;
        std::printf("%s", describe_children(q).c_str());
        int st = 0;
        std::printf("launcher waiting=%d\n", waitpid(q, &st, WNOHANG) == 0);
        Spawn s;
        s.path = programs_dir() + "/" + c.by_hand;
        s.out = hand_out.fd();
        s.err = hand_err.fd();
        const int hand = exit_code(wait_for(spawn(s)));
        const int launcher = exit_code(wait_for(q));
        std::printf("by hand=%d launcher=%d depth=%ld\n", hand, launcher, queue_depth(kNom));
        return 0;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << r.status;
    EXPECT_EQ(r.out,
              std::string(c.children) + "launcher waiting=1\nby hand=0 launcher=0 depth=0\n");
    const bool producer_present = std::string(c.present) == "Fervane";
    const std::string p = producer_lines(0), cons = consumer_records(0, 20);
    EXPECT_EQ(out.text(), producer_present ? p : cons);
    EXPECT_EQ(err.text(), kExecFailed);
    EXPECT_EQ(hand_out.text(), producer_present ? cons : p);
    EXPECT_EQ(hand_err.text(), "");
}

// The producer, started first, is waited for first: a failed consumer stays
// uncollected meanwhile, a failed producer does not.
INSTANTIATE_TEST_SUITE_P(Cases, QuarelOneMissing,
                         ::testing::Values(OneMissing{"OnlyProducer", "Fervane", "Tolvisse",
                                                      "child S argv=[Fervane]\nchild Z argv=\n"},
                                           OneMissing{"OnlyConsumer", "Tolvisse", "Fervane",
                                                      "child S argv=[Tolvisse]\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
