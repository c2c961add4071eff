/*
 * Runs a test body in namespaces of its own and offers helpers to start, watch and check programs
 * there. isolate() forks a child that enters the namespaces and forks again, since a new PID
 * namespace takes in only processes forked later; that grandchild runs the body. Its output goes
 * to two memory files, and a third carries the verdict back: "S" with the raw wait status, or "R"
 * with the reason for a refusal. The helpers that mount act on the caller's mount namespace, so
 * they belong inside a body. The rest start programs, read /proc, handle message queues or build
 * expected text.
 */
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sched.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <termios.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ios>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolation.h"

#ifndef SERVEUR_PROGRAMS_DIR
#error "SERVEUR_PROGRAMS_DIR must name the directory of the programs"
#endif

namespace sandbox {

std::string programs_dir() { return SERVEUR_PROGRAMS_DIR; }
std::string probe() { return SERVEUR_PROBE; }
std::string producer() { return programs_dir() + "/Fervane"; }
std::string consumer() { return programs_dir() + "/Tolvisse"; }
std::string launcher() { return programs_dir() + "/Quarel"; }

std::string private_dir_path() { return SERVEUR_SCRATCH; }

// A second successful call mounts another empty tmpfs over the first, which hides the files put
// there before.
std::string private_dir() {
    if (mount("tmpfs", SERVEUR_SCRATCH, "tmpfs", 0, "mode=0755") == -1) return "";
    return SERVEUR_SCRATCH;
}

// A refused outcome keeps status 0, which alone would read as a normal exit with code 0, so ran is
// tested first.
bool Outcome::exited_with(int code) const {
    return ran && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

Capture::Capture() : fd_(-1), mem_(memfd_create("capture", MFD_CLOEXEC)) {
    // Writers get a write-only descriptor of their own, as a shell redirection
    // or a pipe would give them.
    if (mem_ >= 0) {
        // Opening through /proc makes a new open file description on the same memory, with its own
        // flags: writers can only append, while mem_ stays readable.
        const std::string path = "/proc/self/fd/" + std::to_string(mem_);
        fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
}

Capture::~Capture() {
    if (fd_ >= 0) close(fd_);
    if (mem_ >= 0) close(mem_);
}

std::string Capture::text() const {
    std::string s;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        // pread takes its own offset, so text() can be called again and always starts at byte 0.
        // An error ends the loop as the end of the file does.
        const ssize_t n = pread(mem_, buf, sizeof buf, at);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return s;
}

namespace {

// Longest a sandboxed body may run.
constexpr unsigned kDeadlineSeconds = 90;

// Notes why the sandbox could not be made, and ends.
[[noreturn]] void refuse(int note, const std::string& why) {
    // The letter R tells isolate() that this is a refusal. The exit status can be 0 because
    // isolate() judges by the note alone.
    dprintf(note, "R%s", why.c_str());
    _exit(0);
}

[[noreturn]] void refuse(int note, const char* what) {
    refuse(note, std::string(what) + ": " + std::strerror(errno));
}

// Runs in the child that enters the namespaces; never returns.
[[noreturn]] void enter(const std::function<int()>& body, int out, int err, int note, pid_t test) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test may have died before prctl took effect, and then no death signal would come. A
    // changed parent pid reveals that.
    if (getppid() != test) _exit(0);
    const std::string why = isolation::enter(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS);
    if (!why.empty()) refuse(note, why);
    (void)std::fflush(nullptr);
    // This process stays in its old PID namespace; its first child after the call above becomes
    // process 1 of the new one.
    const pid_t init = fork();
    if (init == -1) refuse(note, "fork");
    if (init == 0) {
        // Bounded in time, and gone with the test: the namespace's first
        // process ends at the deadline or when its parent dies, and every
        // process of the namespace with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Process 1 of a PID namespace is not ended by a signal left at its default action, so the
        // alarm needs a handler. The handler keeps to write and _exit, which are allowed in a
        // signal handler.
        struct sigaction sa {};
        sa.sa_handler = [](int) {
            static const char msg[] = "sandbox: deadline passed\n";
            (void)!write(2, msg, sizeof msg - 1);
            _exit(124);
        };
        sigaction(SIGALRM, &sa, nullptr);
        alarm(kDeadlineSeconds);
        // This has to run in the new PID namespace: the /proc it mounts then shows the same pids
        // that fork returns to the body.
        const std::string no_proc = isolation::own_proc();
        if (!no_proc.empty()) refuse(note, no_proc);
        if (dup2(out, 1) == -1 || dup2(err, 2) == -1) refuse(note, "dup2");
        const int rc = body();
        (void)std::fflush(nullptr);
        // When process 1 ends, the kernel kills what is left in the namespace. _exit skips the
        // exit handlers inherited from the test process, and with them the usual flush, hence the
        // one before.
        _exit(rc);
    }
    const int st = wait_for(init);
    // A refusal met by the first process is noted already.
    struct stat noted {};
    // A body that returns 3 has raw status 768, noted as "S768". The note is written only while
    // empty, or a refusal's reason would get "S0" added at its end.
    if (fstat(note, &noted) == 0 && noted.st_size == 0) dprintf(note, "S%d", st);
    _exit(0);
}

}  // namespace

bool namespaces_plainly_available() {
    // The ids are read before unshare, because an unmapped id reads as the overflow id afterwards.
    // For user 1000 the line is "0 1000 1": id 0 inside is 1000 outside, for one id.
    const std::string uids = "0 " + std::to_string(geteuid()) + " 1";
    const std::string gids = "0 " + std::to_string(getegid()) + " 1";
    (void)std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        auto put_in = [](const char* path, const std::string& text) {
            const int fd = open(path, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            return (fd < 0 || close(fd) == 0) && ok;
        };
        // The chain stops at the first failure and its order counts: the maps need the new user
        // namespace, and an unprivileged process may write gid_map only after setgroups is denied.
        const bool made = unshare(CLONE_NEWUSER | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS) == 0 &&
                          put_in("/proc/self/setgroups", "deny") && put_in("/proc/self/uid_map", uids) &&
                          put_in("/proc/self/gid_map", gids);
        if (!made) _exit(1);
        // The namespace's first process, with a /proc of its own.
        const pid_t first = fork();
        if (first == 0) {
            _exit(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0
                      ? 0
                      : 1);
        }
        // A failed fork must not reach wait_for(): waitpid would return -1 too, equal to the pid
        // asked for, and the untouched status 0 would pass for success.
        _exit(first > 0 && exit_code(wait_for(first)) == 0 ? 0 : 1);
    }
    return child > 0 && exit_code(wait_for(child)) == 0;
}

Outcome isolate(const std::function<int()>& body) {
    Outcome o;
    const Capture out, err, note;
    if (out.fd() < 0 || err.fd() < 0 || note.fd() < 0) {
        o.why = "memfd_create refused";
        return o;
    }
    (void)std::fflush(nullptr);
    // Taken before the fork, so that the child can tell whether its parent is still this process.
    // The flush above keeps buffered text from being printed by both processes.
    const pid_t test = getpid();
    const pid_t child = fork();
    if (child == -1) {
        o.why = std::string("fork: ") + std::strerror(errno);
        return o;
    }
    if (child == 0) enter(body, out.fd(), err.fd(), note.fd(), test);
    wait_for(child);
    const std::string n = note.text();
    // The note is empty when the child ended before it could write a verdict, for instance when it
    // was killed.
    if (n.empty() || n[0] == 'R') {
        o.why = n.empty() ? "sandbox ended without a word" : n.substr(1);
        return o;
    }
    o.ran = true;
    o.status = std::stoi(n.substr(1));
    o.out = out.text();
    o.err = err.text();
    return o;
}

bool open_terminal(Terminal& t) {
    // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps the pair from
    // becoming the test's controlling terminal.
    t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) return false;
    t.slave = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw {};
    if (t.slave < 0 || tcgetattr(t.slave, &raw) != 0) return false;
    // Without raw mode the terminal could change the output on its way, such as a newline into
    // carriage return and newline.
    cfmakeraw(&raw);
    return tcsetattr(t.slave, TCSANOW, &raw) == 0;
}

std::string drain(const Terminal& t) {
    // Raw mode passes it as it is; no program writes it.
    static const std::string mark = "\x1f[drained]\x1f";
    std::string s;
    if (write(t.slave, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size())) return s;
    char buf[4096];
    struct pollfd pf {t.master, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    // The mark may arrive split over several reads, so the end of all the text so far is compared,
    // not the last piece. The size test comes first to keep the subtraction from wrapping.
    while (s.size() < mark.size() || s.compare(s.size() - mark.size(), mark.size(), mark) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The deadline is set once and each poll gets only the time left. On a timeout or a read
        // error the text read so far is returned.
        if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) != 1) return s;
        const ssize_t n = read(t.master, buf, sizeof buf);
        if (n <= 0) return s;
        s.append(buf, static_cast<size_t>(n));
    }
    s.resize(s.size() - mark.size());
    return s;
}

std::string reachable_copy(const std::string& file) {
    // Opened first: the file itself may lie under /tmp.
    const std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    // Remembered for the life of the process, since a second mount would hide the copies made
    // earlier.
    static bool mounted = false;
    if (!mounted && mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == -1) {
        return "";
    }
    mounted = true;
    // "/a/b/tool" becomes "/tmp/tool". Without a slash, npos + 1 wraps to 0 and the whole name is
    // used.
    std::string copy = "/tmp/" + file.substr(file.rfind('/') + 1);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closed before the check so that a failed last write is seen, and because Linux refuses to
    // execute a file still open for writing. An empty source also gives "", as inserting no
    // characters sets the stream's fail bit.
    out.close();
    if (!out || chmod(copy.c_str(), 0755) == -1) return "";
    return copy;
}

void use_private_tmpdir() {
    const std::string dir = private_dir();
    if (!dir.empty()) setenv("TMPDIR", dir.c_str(), 1);
}

pid_t spawn(const Spawn& s) {
    (void)std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // dup2 clears close-on-exec on the copy, so the program keeps 1 and 2 while a Capture's own
    // descriptors close at exec.
    if (s.out != 1) dup2(s.out, 1);
    if (s.err != 2) dup2(s.err, 2);
    if (!s.cwd.empty() && chdir(s.cwd.c_str()) == -1) _exit(126);
    // Runs after the redirection and the chdir, so its output lands in s.out and s.err and
    // relative paths start from s.cwd.
    if (s.before) s.before();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(s.path.c_str()));
    for (const auto& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(s.path.c_str(), argv.data());
    // Reached only when execv fails. 127 here and 126 for a failed chdir let the waiting test tell
    // the two apart.
    _exit(127);
}

pid_t start(const std::string& prog, int out, int err) {
    Spawn s;
    s.path = prog;
    s.out = out;
    s.err = err;
    return spawn(s);
}

void stop(pid_t pid) {
    kill(pid, SIGSTOP);
    int st = 0;
    // WUNTRACED makes waitpid return for a stop as well as an end; pid must be a child of the
    // caller.
    waitpid(pid, &st, WUNTRACED);
}

bool become_nobody() {
    using isolation::kNobody;
    // The group goes first, since the right to change it is lost with the user id. Setting real,
    // effective and saved ids leaves none to switch back to.
    return setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0;
}

bool holds(int cap) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // Called by number: the C library has no wrapper.
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // The set is split into 32-bit words: capability 7 is bit 7 of word 0, capability 38 is bit 6
    // of word 1.
    const auto word = static_cast<std::size_t>(CAP_TO_INDEX(cap));
    return word < _LINUX_CAPABILITY_U32S_3 && (data[word].effective & CAP_TO_MASK(cap)) != 0;
}

bool may_map_a_second_user() { return holds(CAP_SETUID) && holds(CAP_SETGID); }

const char kNoSecondUser[] =
    "cannot switch to another user here: without CAP_SETUID and CAP_SETGID only the caller's own ids "
    "are mapped";

int forbid_queues() {
    // The hard limit is 0 too, so an unprivileged process cannot raise it again. Children inherit
    // it, also across exec.
    const struct rlimit zero {0, 0};
    return setrlimit(RLIMIT_MSGQUEUE, &zero);
}

int wait_for(pid_t pid) {
    int st = 0;
    for (;;) {
        if (waitpid(pid, &st, 0) == pid) return st;
        if (errno != EINTR) return -1;
    }
}

// Exit codes end at 255, so the ranges stay apart: a process killed by signal 9 without a core
// dump gives 1009.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status; }

char proc_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    // The command name in parentheses may hold anything; the state follows it.
    const size_t at = line.rfind(") ");
    return at == std::string::npos || at + 2 >= line.size() ? '\0' : line[at + 2];
}

std::string started(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(line.substr(close + 1));
    std::string word;
    // The first word after the parenthesis is field 3, so twenty reads leave field 22 in word.
    for (int field = 3; field <= 22 && rest >> word; ++field) {
    }
    return word;
}

std::string wchan(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
    std::string w;
    std::getline(f, w);
    return w == "0" ? "" : w;
}

bool wait_blocked(pid_t pid, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        // wq_sleep is where the kernel's message queue code waits, for a full queue as for an
        // empty one.
        if (wchan(pid) == "wq_sleep") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

long queue_depth(const char* name) {
    const mqd_t q = mq_open(name, O_RDONLY);
    if (q == static_cast<mqd_t>(-1)) return -1;
    struct mq_attr a {};
    const long n = mq_getattr(q, &a) == 0 ? a.mq_curmsgs : -1;
    mq_close(q);
    return n;
}

int make_queue(const char* name, long maxmsg, long msgsize, mode_t mode) {
    struct mq_attr a {};
    a.mq_maxmsg = maxmsg;
    a.mq_msgsize = msgsize;
    // The umask would otherwise cut the mode: under 022, 0666 would become 0644. errno is saved
    // before later calls can change it.
    const mode_t old = umask(0);
    const mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_EXCL, mode, &a);
    const int e = errno;
    umask(old);
    if (q == static_cast<mqd_t>(-1)) return -e;
    mq_close(q);
    return 0;
}

int put(const char* name, const std::string& bytes, unsigned prio) {
    // Without O_NONBLOCK a full queue would hang the test; with it the result is -EAGAIN.
    const mqd_t q = mq_open(name, O_WRONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1)) return -errno;
    const int rc = mq_send(q, bytes.data(), bytes.size(), prio) == 0 ? 0 : -errno;
    mq_close(q);
    return rc;
}

std::string record(int n) {
    std::string r = "Automobile " + std::to_string(n);
    // "Automobile 7" has 12 characters, so 488 NULs follow.
    r.resize(500, '\0');
    return r;
}

std::string repeat(const std::string& line, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += line;
    return s;
}

std::string producer_lines(int code) {
    std::ostringstream s;
    for (int i = 0; i < 20; ++i) {
        s << "'J'ai produit Automobile " << i << "'\n"
          << "Producteur -- Code de retour =  " << code << "'\n";
    }
    return s.str();
}

std::string consumer_turn(int code, const std::string& text) {
    return "Consommateur --- Code de retour =  " + std::to_string(code) + "'\n'J'ai consomme " +
           text + "'\n";
}

std::string consumer_records(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += consumer_turn(500, "Automobile " + std::to_string(i));
    return s;
}

std::string read_all(const std::string& path) {
    const std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string summary_heading(const std::string& summary) {
    // A wrapped line goes on under the labels' column, 12 blanks in.
    const std::string more = "\n            ";
    std::string line = summary.substr(0, summary.find('\n'));
    // Here at stands on the newline that ends the part already joined. For "A b", a newline, 12
    // blanks, "c d", a newline and "Next", the first pass gives "A b c d" and moves at to the
    // second newline; "Next" has no blanks before it, so the loop ends.
    for (std::size_t at = line.size(); summary.compare(at, more.size(), more) == 0;) {
        const std::size_t next = summary.find('\n', at + more.size());
        line += " " + summary.substr(at + more.size(), next - at - more.size());
        at = next;
    }
    return line;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> v;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return v;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") v.push_back(n);
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<pid_t> holders(const std::string& part) {
    std::vector<pid_t> v;
    DIR* procs = opendir("/proc");
    if (procs == nullptr) return v;
    while (const dirent* p = readdir(procs)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR* d = opendir(fds.c_str());
        // A process that has ended meanwhile, or whose descriptors the caller may not list, is
        // passed over.
        if (d == nullptr) continue;
        bool holding = false;
        while (const dirent* f = readdir(d)) {
            char target[4096];
            const ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            // readlink adds no terminating NUL, so the length bounds the string. It fails for "."
            // and "..", which n > 0 leaves out.
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)).find(part) != std::string::npos) holding = true;
        }
        closedir(d);
        if (holding) v.push_back(static_cast<pid_t>(std::strtol(p->d_name, nullptr, 10)));
    }
    closedir(procs);
    return v;
}

}  // namespace sandbox
