// Test harness: runs test bodies in private IPC and PID namespaces, so that no
// test ever reaches the machine's own "/serveur" and any process a test leaves
// behind dies with its namespace.
#ifndef TESTS_SANDBOX_H
#define TESTS_SANDBOX_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "isolation.h"

namespace sandbox {

// Directory holding the three programs.
std::string programs_dir();

// The test helper program (see probe.cpp).
std::string probe();

// The three programs' files.
std::string producer();
std::string consumer();
std::string launcher();

// Mounts a private, empty tmpfs (seen only inside the sandbox) and returns its
// path, or "" when the mount is refused.
std::string private_dir();

// The path private_dir() mounts on, without mounting anything.
std::string private_dir_path();

// Copies `file` into a private tmpfs mounted over /tmp (in the sandbox's
// own mount namespace), mode 0755, and returns the copy's path: a program
// that any user can run, wherever the build tree lies. "" on failure. What
// /tmp held is hidden from then on, the build tree too if it lies there.
std::string reachable_copy(const std::string& file);

// Points TMPDIR at a private directory, for tools that keep files named
// after a pid there (which repeats across namespaces).
void use_private_tmpdir();

// Whether private namespaces can be had here plainly: a child makes a new
// user namespace with IPC, PID and mount namespaces, maps its own user and
// group to root in it, and mounts a /proc of the namespace's own, without the
// namespace entry under test. Where
// it can, a refusal of the sandbox is the entry's own fault, and a test fails
// instead of skipping.
bool namespaces_plainly_available();

// What a body run in isolation produced.
struct Outcome {
    bool ran = false;    // false when the namespaces were refused
    std::string why;     // the refusal, when !ran
    int status = 0;      // raw wait status of the body
    std::string out;     // body's standard output
    std::string err;     // body's standard error
    bool exited_with(int code) const;
};

// Runs body in a child process inside fresh IPC and PID namespaces (and a
// user namespace mapping the caller to root when not root). The body is the
// namespace's first process: when it returns, everything it started is
// killed. Its return value is its exit status. A body still running after 90
// seconds is ended with status 124 (and so is one whose test process dies).
Outcome isolate(const std::function<int()>& body);

// An anonymous in-memory file that a spawned program writes its output to and
// a test reads back afterwards. It stays valid across fork.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    int fd() const { return fd_; }
    std::string text() const;
private:
    int fd_;   // write-only, appending
    int mem_;  // the file itself, read back by text()
};

struct Spawn {
    std::string path;                // program file
    std::vector<std::string> args;   // argv[1...]
    int out = 1;                     // descriptor for the child's stdout
    int err = 2;                     // descriptor for the child's stderr
    std::string cwd;                 // working directory, empty: inherit
    std::function<void()> before;    // run in the child just before exec
};

// A pseudo-terminal in raw mode: a program writing to `slave` sees a terminal
// (its standard output is then line-buffered); the test reads `master`.
struct Terminal {
    int master = -1;
    int slave = -1;
};
bool open_terminal(Terminal& t);

// How long a test waits for a process to reach a state (asleep on a queue,
// paused, ended) before it gives up: far longer than that takes on a busy
// machine of two cores, and shorter than the sandbox's deadline (90 s), so
// that a process that never gets there fails the test with what it waited
// for.
constexpr int kPatienceMs = 60000;

// Reads all that was written to the terminal before the call: writes a mark
// after it on the slave side and reads the master side up to the mark
// (which is not returned), however long the kernel takes to pass it on
// (up to kPatienceMs).
std::string drain(const Terminal& t);

// Starts a program; returns its pid, or -1.
pid_t spawn(const Spawn& s);

// The processes that hold open a file whose path holds `part`
// ("/instances/NAME/"), from /proc.
std::vector<pid_t> holders(const std::string& part);

// Starts prog with no arguments, its stdout and stderr on out and err.
pid_t start(const std::string& prog, int out, int err);

// Stops pid and waits until it is stopped.
void stop(pid_t pid);

// Switches this process to the unprivileged user and group isolation::kNobody;
// false where that id is not mapped (a user namespace that maps only the
// caller's own ids).
bool become_nobody();

// Whether this process holds capability `cap` (CAP_SETUID...) in its
// effective set, from its own credentials (capget).
bool holds(int cap);

// Whether this process may map ids other than its own into a user namespace:
// it holds CAP_SETUID and CAP_SETGID, as root does. Where it may, the sandbox
// must give a second user (isolation::kNobody) to switch to, and a test that
// cannot switch fails; only where it may not does such a test skip, saying
// kNoSecondUser. Decided from the caller's credentials, never from what the
// sandbox did.
bool may_map_a_second_user();
extern const char kNoSecondUser[];

// Lowers this process's message-queue resource limit to 0, so that no queue
// can be created or opened; returns 0 or -1.
int forbid_queues();

// Waits for pid to end; returns its raw status, or -1.
int wait_for(pid_t pid);

// A raw status as one number: the exit code, or 1000 + the status otherwise.
int exit_code(int status);

// The state letter of pid in /proc (R, S, T, Z...), or 0 when it is gone.
char proc_state(pid_t pid);

// When pid started (/proc/PID/stat's 22nd field, in clock ticks since
// boot), or "" when it is gone: with the pid, it names one process for good.
std::string started(pid_t pid);

// The kernel function pid sleeps in ("" while it runs, or when it is gone).
std::string wchan(pid_t pid);

// Waits (at most timeout_ms) until pid sleeps on a message queue.
bool wait_blocked(pid_t pid, int timeout_ms = kPatienceMs);

// Messages currently in queue `name`, or -1 when it cannot be opened.
long queue_depth(const char* name);

// Creates queue `name` with the given attributes and mode; returns 0 or -errno.
int make_queue(const char* name, long maxmsg, long msgsize, mode_t mode);

// Puts one message on queue `name`; returns 0 or -errno.
int put(const char* name, const std::string& bytes, unsigned prio = 0);

// A producer's record as it lies on the queue: its text, NUL-padded to 500.
std::string record(int n);

// A whole file ("" when it cannot be read).
std::string read_all(const std::string& path);
// The names in a directory but "." and "..", sorted (none when it cannot be
// read).
std::vector<std::string> names_in(const std::string& dir);

// The first line of serveur-trace's summary as one line: the lines it is
// wrapped into for 80 columns, joined again.
std::string summary_heading(const std::string& summary);

// The narration of a whole run, as the programs print it.
std::string producer_lines(int code);            // twenty pairs, same code
std::string consumer_turn(int code, const std::string& text);
std::string consumer_records(int from, int to);  // turns for records from..to-1
std::string repeat(const std::string& line, int times);

}  // namespace sandbox

// When the namespaces were refused, skips the running test saying why, or
// fails it under continuous integration, or where they can be had plainly.
// Takes anything with `ran` and `why`.
#define SKIP_UNLESS_RAN(outcome)                                              \
    do {                                                                      \
        if (!(outcome).ran) {                                                 \
            if (isolation::required()) FAIL() << isolation::refusal((outcome).why); \
            if (sandbox::namespaces_plainly_available()) {                    \
                FAIL() << isolation::refusal((outcome).why)                   \
                       << ", yet a plain user namespace with the caller's own ids is made here"; \
            }                                                                 \
            GTEST_SKIP() << isolation::refusal((outcome).why);               \
        }                                                                     \
    } while (0)

#endif
