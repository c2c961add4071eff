// One run of the exchange in private namespaces: the driver that starts the
// programs, the sampler of their states, and strace's or the kernel's
// recording around them. Uses the recorders and the base.
#include "command/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "isolation.h"
#include "record/kernel.h"

namespace trace {

volatile std::sig_atomic_t interrupted = 0;

namespace {

// The run's first process (the namespace's init) hears of the time limit
// through this flag.
volatile std::sig_atomic_t alarm_rang = 0;

// Extra time the tool gives a run past its limit before it kills the
// namespace from outside: the run's own first process kills what it traced
// first, so that strace can write the end of its trace.
constexpr int kGraceS = 5;

std::int64_t now_ns() {
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}


// Sends one line to the tool outside the namespaces.
void tell(int fd, const std::string& line) {
    const std::string l = line + "\n";
    (void)!write(fd, l.data(), l.size());
}

[[noreturn]] void refuse(int fd, const std::string& why) {
    tell(fd, "refused " + why);
    _exit(3);
}

void sleep_ms(int ms) {
    struct timespec ts {ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// The processes of the namespace but its first, from its own /proc;
// false when /proc cannot be read.
bool others(std::vector<pid_t>& pids) {
    DIR* d = opendir("/proc");
    if (d == nullptr) return false;
    while (const dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 1) continue;
        pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return true;
}

// Every process of the namespace but its first and `keep`.
void kill_all_but(pid_t keep) {
    std::vector<pid_t> pids;
    if (!others(pids)) {
        (void)kill(-1, SIGKILL);
        return;
    }
    for (const pid_t pid : pids) {
        if (pid != keep) (void)kill(pid, SIGKILL);
    }
}

void on_alarm(int) { alarm_rang = 1; }

void arm(int seconds) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the wait is interrupted
    sigaction(SIGALRM, &sa, nullptr);
    alarm_rang = 0;
    alarm(static_cast<unsigned>(seconds));
}

// The namespace's first process in a traced run: starts `words` (strace on
// the driver, or the driver alone when the kernel records). At the time
// limit it kills every process of the run at once; under strace (`tracer`)
// every one but strace first, so that strace ends its trace, then strace
// too if it does not end. The driver, or the launcher it became, is one of
// those killed: nothing starts after the limit. Its standard error goes to
// `err_path`.
[[noreturn]] void first_of_traced(int fd, const Setup& s, std::vector<std::string> words,
                                  const std::string& err_path, bool tracer_first) {
    const std::string no_proc = isolation::own_proc();
    if (!no_proc.empty()) refuse(fd, no_proc);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (err < 0) refuse(fd, err_path + ": " + std::strerror(errno));
    std::vector<char*> argv = argv_of(words);
    const pid_t tracer = fork();
    if (tracer == -1) refuse(fd, std::string("fork: ") + std::strerror(errno));
    if (tracer == 0) {
        dup2(err, 2);
        execv(argv[0], argv.data());
        const std::string why = std::string("cannot run ") + argv[0] + ": " + std::strerror(errno) + "\n";
        (void)!write(2, why.data(), why.size());
        _exit(127);
    }
    close(err);
    arm(s.time_limit_s);
    bool cut = false;
    int stage = 0;
    int status = 0;
    for (;;) {
        int st = 0;
        const pid_t got = wait(&st);
        if (got == tracer) {
            status = st;
            break;
        }
        if (got == -1 && errno == EINTR && alarm_rang != 0) {
            cut = true;
            if (stage++ == 0 && tracer_first) {
                kill_all_but(tracer);
                arm(kGraceS - 2);
            } else {
                (void)kill(-1, SIGKILL);
            }
        } else if (got == -1 && errno != EINTR) {
            break;
        }
    }
    // What was killed is reaped (orphans come to this first process), so
    // that each one's end is in the record before it is saved.
    while (cut && (wait(nullptr) != -1 || errno == EINTR)) {
    }
    tell(fd, std::string("ended ") + (cut ? "cut" : "whole") + " " + std::to_string(status));
    _exit(0);
}

// The programs a scenario starts itself, in their order: the launcher
// starts the other two.
std::vector<std::string> start_order(Scenario s) {
    switch (s) {
        case Scenario::producer_first: return {"Fervane", "Tolvisse"};
        case Scenario::consumer_first: return {"Tolvisse", "Fervane"};
        case Scenario::launcher: break;
    }
    return {"Quarel"};
}

// Starts a program of the scenario with its output on `out`; -1 if refused.
// With `execed`, waits until the program runs (its exec closes a pipe, or
// it ended) and sets when: the start a record shows, the exec.
pid_t start(const std::string& dir, const std::string& program, int out, std::int64_t* execed = nullptr) {
    const std::string path = dir + "/" + program;
    int ran[2] = {-1, -1};
    if (execed != nullptr && pipe2(ran, O_CLOEXEC) == -1) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // Not the sampler's idle priority.
        const struct sched_param normal {};
        (void)sched_setscheduler(0, SCHED_OTHER, &normal);
        execl(path.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (execed != nullptr) {
        close(ran[1]);
        char c = 0;
        while (pid > 0 && read(ran[0], &c, 1) == -1 && errno == EINTR) {
        }
        *execed = now_ns();
        close(ran[0]);
    }
    return pid;
}

// A process's /proc/PID/syscall, kept open: read again from its start,
// it tells the system call the process sleeps in (its number), or -1 when it
// runs or is gone.
class Syscall {
public:
    void watch(pid_t pid) {
        if (fd_ >= 0 || pid <= 0) return;
        fd_ = open(("/proc/" + std::to_string(pid) + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
    }
    long now() const {
        if (fd_ < 0) return -1;
        char buf[32];
        const ssize_t n = pread(fd_, buf, sizeof buf - 1, 0);
        if (n <= 0 || buf[0] < '0' || buf[0] > '9') return -1;  // "running", or gone
        buf[n] = '\0';
        return std::strtol(buf, nullptr, 10);
    }
    ~Syscall() {
        if (fd_ >= 0) close(fd_);
    }
    Syscall() = default;
    Syscall(const Syscall&) = delete;
    Syscall& operator=(const Syscall&) = delete;

private:
    int fd_ = -1;
};

std::string comm_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// In the launcher scenario the programs are the launcher's children: found
// by name in the namespace's own /proc.
void find_programs(pid_t& producer, pid_t& consumer) {
    std::vector<pid_t> pids;
    (void)others(pids);
    for (const pid_t pid : pids) {
        const std::string name = comm_of(pid);
        if (name == "Fervane" && producer <= 0) producer = pid;
        if (name == "Tolvisse" && consumer <= 0) consumer = pid;
    }
}

// The queue's depth now, opening the queue once it exists; -1 before.
// The queue's depth now, and its capacity into `capacity` (both as the queue
// itself gives them); -1 where there is no queue yet.
int depth_now(mqd_t& q, int& capacity) {
    if (q == static_cast<mqd_t>(-1)) q = mq_open("/serveur", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (q == static_cast<mqd_t>(-1)) return -1;
    struct mq_attr a {};
    if (mq_getattr(q, &a) != 0) return -1;
    capacity = static_cast<int>(a.mq_maxmsg);
    return static_cast<int>(a.mq_curmsgs);
}

// What the sampler has seen so far, in memory it shares with the run's
// first process, which reads it once the programs have ended and the
// sampler is gone: the sampler is never waited for.
struct Seen {
    std::atomic<int> largest{0};
    std::atomic<bool> send_blocked{false};
    std::atomic<bool> receive_blocked{false};
    std::atomic<long> samples{0};
    std::atomic<int> capacity{0};
};

// The sampler: looks at the queue's depth and at what the programs sleep
// in, over and over until it is killed. It runs only where a processor
// would idle (SCHED_IDLE): at the normal priority its loop delayed the
// programs' wake-ups, and a sampled run took twice as long as one left
// alone. On a busy machine it may get no processor at all before the
// programs end; what it saw until then is kept.
[[noreturn]] void sample(Seen& seen) {
    const struct sched_param idle {};
    (void)sched_setscheduler(0, SCHED_IDLE, &idle);
    pid_t producer = -1;
    pid_t consumer = -1;
    mqd_t q = static_cast<mqd_t>(-1);
    Syscall producing;
    Syscall consuming;
    for (;;) {
        if (producer <= 0 || consumer <= 0) find_programs(producer, consumer);
        int capacity = 0;
        const int depth = depth_now(q, capacity);
        if (depth > seen.largest.load(std::memory_order_relaxed)) seen.largest.store(depth, std::memory_order_relaxed);
        if (capacity > 0) seen.capacity.store(capacity, std::memory_order_relaxed);
        producing.watch(producer);
        consuming.watch(consumer);
        if (producing.now() == SYS_mq_timedsend) seen.send_blocked.store(true, std::memory_order_relaxed);
        if (consuming.now() == SYS_mq_timedreceive) seen.receive_blocked.store(true, std::memory_order_relaxed);
        seen.samples.fetch_add(1, std::memory_order_relaxed);
    }
}

// Sleeps `ms` milliseconds, or until the time limit rings; false then.
bool sleep_within_limit(int ms) {
    struct timespec ts {ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
        if (alarm_rang != 0) return false;
    }
    return alarm_rang == 0;
}

// What a file descriptor holds from its start.
std::string read_whole(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// The namespace's first process in an untraced run: starts the sampler,
// then the scenario's programs at their times, and waits for them; the time
// limit counts from the start of the first, delay included, and is theirs
// alone. It looks at the queue itself too, whenever it starts a program.
// The programs' output is kept in memory, for their narration.
[[noreturn]] void first_of_sampled(int fd, const Setup& s) {
    const std::string no_proc = isolation::own_proc();
    if (!no_proc.empty()) refuse(fd, no_proc);
    // Appending: the programs share it, and each write goes after the last
    // (at a shared offset, two writes at once could land on the same bytes).
    const int out = memfd_create("run.out", MFD_CLOEXEC);
    if (out == -1 || fcntl(out, F_SETFL, O_APPEND) == -1) {
        refuse(fd, std::string("memfd_create: ") + std::strerror(errno));
    }
    const std::vector<std::string> order = start_order(s.scenario);
    // The launcher finds its peers in its working directory.
    if (s.scenario == Scenario::launcher && chdir(s.programs.c_str()) == -1) {
        refuse(fd, s.programs + ": " + std::strerror(errno));
    }
    // An anonymous mapping takes no file (-1, as the manual page asks).
    // cppcheck-suppress invalidFunctionArg
    void* shared = mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) refuse(fd, std::string("mmap: ") + std::strerror(errno));
    Seen* const sampled = new (shared) Seen;
    const pid_t sampler = fork();
    if (sampler == -1) refuse(fd, std::string("fork: ") + std::strerror(errno));
    if (sampler == 0) sample(*sampled);
    // The programs on their CPUs, the sampler where it finds one idle.
    const std::string unpinned = pin(s.cpus);
    if (!unpinned.empty()) refuse(fd, unpinned);
    arm(s.time_limit_s);
    mqd_t q = static_cast<mqd_t>(-1);
    int largest = 0;
    int capacity = 0;  // the queue's, where it was seen
    bool send_seen = false;
    bool receive_seen = false;
    std::vector<pid_t> children;
    // A run lasts from the first program's exec to the last one's end, as a
    // traced run's record shows it.
    std::int64_t t0 = now_ns();
    std::int64_t last_end = t0;
    bool cut = false;
    for (std::size_t i = 0; i < order.size() && !cut; ++i) {
        if (i > 0 && !sleep_within_limit(s.delay_ms)) {
            cut = true;
            break;
        }
        // What the programs already started are doing when the next one
        // comes: the sampler may get no processor on a busy machine.
        largest = std::max(largest, depth_now(q, capacity));
        for (std::size_t k = 0; k < children.size(); ++k) {
            Syscall now;
            now.watch(children[k]);
            const long call = now.now();
            if (order[k] == "Fervane" && call == SYS_mq_timedsend) send_seen = true;
            if (order[k] == "Tolvisse" && call == SYS_mq_timedreceive) receive_seen = true;
        }
        const pid_t pid = start(s.programs, order[i], out, i == 0 ? &t0 : nullptr);
        if (pid == -1) refuse(fd, std::string("fork: ") + std::strerror(errno));
        children.push_back(pid);
    }
    std::size_t left = children.size();
    while (left > 0 && !cut) {
        int st = 0;
        const pid_t got = wait(&st);
        if (got == -1 && errno == EINTR) {
            cut = alarm_rang != 0;
        } else if (got == -1) {
            break;
        } else if (got != sampler) {
            for (const pid_t c : children) left -= c == got ? 1 : 0;
            last_end = now_ns();
        }
    }
    // Even killed, the sampler ends only once it gets a processor: at the
    // idle priority on a busy machine, up to a second later. Where the
    // priority may be raised (as root), it is, and the sampler ends at once;
    // elsewhere it is left to end by itself, and the tool does not wait for it.
    const struct sched_param normal {};
    const bool raised = sched_setscheduler(sampler, SCHED_OTHER, &normal) == 0;
    (void)kill(sampler, SIGKILL);
    while (raised && waitpid(sampler, nullptr, 0) == -1 && errno == EINTR) {
    }
    const Narrated said = narrated(read_whole(out));
    std::ostringstream line;
    line << "sampled " << (cut ? "cut" : "whole") << " " << std::max(largest, sampled->largest.load()) << " "
         << (send_seen || sampled->send_blocked.load()) << " " << (receive_seen || sampled->receive_blocked.load())
         << " " << sampled->samples.load() << " " << static_cast<double>(last_end - t0) / 1e6 << " "
         << said.producer << " " << said.consumer << " " << std::max(capacity, sampled->capacity.load());
    tell(fd, line.str());
    _exit(0);
}

// Runs `first` as the first process of new IPC, PID and mount namespaces,
// from a child that enters them, and reads what it tells. Kills the whole
// namespace if it overruns its limit by kGraceS or the tool is interrupted.
// `ready` is given the child's pid before the child does anything: it waits
// for that to return "" (else it is killed and the run refused with the
// text returned).
template <typename First, typename Ready>
Outcome in_namespaces(const Setup& s, std::string& told, First first, Ready ready) {
    Outcome o;
    int link[2];
    int go[2];
    if (pipe2(link, O_CLOEXEC) == -1) {
        o.why = std::string("pipe: ") + std::strerror(errno);
        return o;
    }
    if (pipe2(go, O_CLOEXEC) == -1) {
        o.why = std::string("pipe: ") + std::strerror(errno);
        close(link[0]);
        close(link[1]);
        return o;
    }
    const pid_t outer = getpid();
    const pid_t entry = fork();
    if (entry == -1) {
        o.why = std::string("fork: ") + std::strerror(errno);
        for (const int fd : {link[0], link[1], go[0], go[1]}) close(fd);
        return o;
    }
    if (entry == 0) {
        close(link[0]);
        close(go[1]);
        char word = 0;
        while (read(go[0], &word, 1) == -1 && errno == EINTR) {
        }
        if (word != 'g') _exit(1);
        close(go[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != outer) _exit(1);
        const std::string why = isolation::enter(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS);
        if (!why.empty()) refuse(link[1], why);
        const pid_t init = fork();
        if (init == -1) refuse(link[1], std::string("fork: ") + std::strerror(errno));
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            first(link[1]);
        }
        close(link[1]);
        int st = 0;
        while (waitpid(init, &st, 0) == -1 && errno == EINTR) {
        }
        _exit(0);
    }
    close(link[1]);
    close(go[0]);
    const std::string not_ready = ready(entry);
    if (!not_ready.empty()) {
        (void)kill(entry, SIGKILL);
        close(go[1]);
        close(link[0]);
        int st = 0;
        while (waitpid(entry, &st, 0) == -1 && errno == EINTR) {
        }
        o.why = not_ready;
        return o;
    }
    (void)!write(go[1], "g", 1);
    close(go[1]);
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(s.time_limit_s + kGraceS) * 1000000000;
    bool killed = false;
    char buf[512];
    for (;;) {
        if (interrupted != 0 || now_ns() > deadline) {
            (void)kill(entry, SIGKILL);
            killed = true;
            break;
        }
        struct pollfd p {link[0], POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r == -1 && errno != EINTR) break;
        if (r <= 0) continue;
        const ssize_t n = read(link[0], buf, sizeof buf);
        if (n <= 0) break;
        told.append(buf, static_cast<std::size_t>(n));
        if (told.find('\n') != std::string::npos) break;
    }
    close(link[0]);
    // The first process tells one line, then ends: what is left of the
    // namespace is killed already, but a sampler at the idle priority ends
    // only once it gets a processor, and it is not waited for.
    (void)kill(entry, SIGKILL);
    int st = 0;
    while (waitpid(entry, &st, 0) == -1 && errno == EINTR) {
    }
    if (told.rfind("refused ", 0) == 0) {
        o.why = told.substr(8, told.find('\n') - 8);
        return o;
    }
    o.ran = killed || !told.empty();
    o.cut_short = killed || told.find(" cut ") != std::string::npos;
    if (!o.ran) o.why = "the run's first process ended without a word";
    return o;
}

}  // namespace

const char* scenario_name(Scenario s) {
    switch (s) {
        case Scenario::producer_first: return "producer-first";
        case Scenario::consumer_first: return "consumer-first";
        case Scenario::launcher: break;
    }
    return "launcher";
}

bool scenario_named(const std::string& name, Scenario& s) {
    for (const Scenario c : {Scenario::launcher, Scenario::producer_first, Scenario::consumer_first}) {
        if (name == scenario_name(c)) {
            s = c;
            return true;
        }
    }
    return false;
}

std::string scenario_words(const Setup& s) {
    const std::string later = " started " + std::to_string(s.delay_ms) + " ms later";
    switch (s.scenario) {
        case Scenario::producer_first: return "Fervane alone, Tolvisse" + later;
        case Scenario::consumer_first: return "Tolvisse alone, Fervane" + later;
        case Scenario::launcher: break;
    }
    return "Quarel starts Fervane and Tolvisse";
}

std::vector<std::string> programs_needed(Scenario s) {
    if (s == Scenario::launcher) return {"Quarel", "Fervane", "Tolvisse"};
    return {"Fervane", "Tolvisse"};
}

std::vector<int> usable_cpus() {
    std::vector<int> v;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == -1) return v;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) v.push_back(c);
    }
    return v;
}

bool cpus_named(const std::string& text, std::vector<int>& cpus) {
    std::vector<int> v;
    std::size_t i = 0;
    // A CPU number at i, below CPU_SETSIZE, without a sign or leading zero.
    const auto number = [&](int& n) {
        const std::size_t from = i;
        n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n < CPU_SETSIZE) n = n * 10 + (text[i++] - '0');
        return i > from && n < CPU_SETSIZE && (text[from] != '0' || i == from + 1);
    };
    for (;;) {
        int low = 0;
        if (!number(low)) return false;
        int high = low;
        if (i < text.size() && text[i] == '-') {
            ++i;
            if (!number(high) || high < low) return false;
        }
        for (int c = low; c <= high; ++c) v.push_back(c);
        if (i == text.size()) break;
        if (text[i++] != ',') return false;
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    cpus = v;
    return true;
}

std::string cpus_text(const std::vector<int>& cpus) {
    std::string s;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!s.empty()) s += ",";
        s += std::to_string(cpus[i]);
        if (j > i) s += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return s;
}

std::string pin(const std::vector<int>& cpus) {
    if (cpus.empty()) return "";
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) == -1) {
        return "cannot keep the programs on CPUs " + cpus_text(cpus) + ": " + std::strerror(errno);
    }
    return "";
}

std::vector<std::string> driver_command(const Setup& s, const std::string& self, const std::string& dir) {
    return {self,       "--driver", dir + "/run.out", scenario_name(s.scenario), s.programs, std::to_string(s.delay_ms),
            cpus_text(s.cpus)};
}

std::vector<std::string> strace_command(const std::string& strace, const std::string& output,
                                        const std::vector<std::string>& command) {
    std::vector<std::string> v = {
        strace, "-f", "--seccomp-bpf", "-q", "--timestamps=unix,ns", "--syscall-times=ns", "-s", "64", "-x",
        "-e", "trace=execve,wait4,mq_open,mq_timedsend,mq_timedreceive,mq_getsetattr,mq_notify,mq_unlink",
        "-o", output, "--"};
    v.insert(v.end(), command.begin(), command.end());
    return v;
}

Outcome traced_run(const Setup& s, const std::string& strace, const std::string& self,
                   const std::string& dir) {
    std::string told;
    const std::vector<std::string> words = strace_command(strace, dir + "/run.strace", driver_command(s, self, dir));
    return in_namespaces(
        s, told, [&](int fd) { first_of_traced(fd, s, words, dir + "/strace.err", true); },
        [](pid_t) { return std::string(); });
}

Outcome kernel_run(const Setup& s, kernel::Recorder& recorder, const std::string& self, const std::string& dir) {
    std::string told;
    bool started = false;
    Outcome o = in_namespaces(
        s, told, [&](int fd) { first_of_traced(fd, s, driver_command(s, self, dir), dir + "/driver.err", false); },
        [&](pid_t entry) {
            const std::string why = recorder.start(entry);
            started = why.empty();
            return why;
        });
    if (!started && !o.ran) o.by_recorder = true;
    if (!o.ran) {
        recorder.stop();
        return o;
    }
    const std::string why = recorder.save(dir + "/run.raw");
    if (!why.empty()) {
        o.ran = false;
        o.why = why;
        o.by_recorder = true;
    }
    return o;
}

Outcome sampled_run(const Setup& s, Sampled& seen) {
    std::string told;
    Outcome o = in_namespaces(
        s, told, [&](int fd) { first_of_sampled(fd, s); }, [](pid_t) { return std::string(); });
    std::istringstream in(told);
    std::string word;
    std::string whole;
    int send = 0;
    int receive = 0;
    int producer = 0;
    int consumer = 0;
    if (in >> word >> whole >> seen.largest >> send >> receive >> seen.samples >> seen.ms >> producer >> consumer >>
            seen.capacity &&
        word == "sampled") {
        seen.send_blocked = send != 0;
        seen.receive_blocked = receive != 0;
        seen.said.producer = producer != 0;
        seen.said.consumer = consumer != 0;
    } else if (o.ran) {
        o.cut_short = true;
    }
    return o;
}

Narrated narrated(const std::string& output) {
    Narrated n;
    n.producer = output.find("'J'ai produit ") != std::string::npos;
    n.consumer = output.find("'J'ai consomme ") != std::string::npos;
    return n;
}

std::vector<std::string> strangers(Scenario s, const Narrated& n) {
    if (n.producer && n.consumer) return {};
    if (s == Scenario::launcher && !n.producer && !n.consumer) return {"Quarel"};
    std::vector<std::string> v;
    if (!n.producer) v.emplace_back("Fervane");
    if (!n.consumer) v.emplace_back("Tolvisse");
    return v;
}

std::string version_of(const std::string& program) {
    Setup s;
    s.time_limit_s = 1;
    std::string told;
    const Outcome o = in_namespaces(s, told, [&](int fd) {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        const std::string name = program.substr(program.rfind('/') + 1);
        execl(program.c_str(), name.c_str(), "--version", static_cast<char*>(nullptr));
        _exit(127);
    }, [](pid_t) { return std::string(); });
    if (!o.ran) return "";
    std::string first = told.substr(0, told.find('\n'));
    while (!first.empty() && (first.back() == ' ' || first.back() == '\r' || first.back() == '\t')) first.pop_back();
    return first.size() > 120 ? first.substr(0, 120) + "..." : first;
}

int drive(int argc, char** argv) {
    // Only inside the tool's own namespaces, whose first process is the
    // tool itself.
    // (The same file, whatever path each link shows: the first process's
    // may name it through the mounts of the namespace it came from.)
    struct stat self_exe {};
    struct stat first_exe {};
    const bool nested = stat("/proc/self/exe", &self_exe) == 0 && stat("/proc/1/exe", &first_exe) == 0 &&
                        self_exe.st_dev == first_exe.st_dev && self_exe.st_ino == first_exe.st_ino;
    Scenario sc = Scenario::launcher;
    std::vector<int> cpus;
    if (argc != 7 || !nested || !scenario_named(argv[3], sc) || (*argv[6] != '\0' && !cpus_named(argv[6], cpus))) {
        (void)std::fprintf(stderr, "serveur-trace: --driver is the tool's own, inside its namespaces\n");
        return 2;
    }
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (out < 0) return 3;
    dup2(out, 1);
    dup2(out, 2);
    const std::string dir = argv[4];
    if (chdir(dir.c_str()) == -1) {
        std::perror(dir.c_str());
        return 3;
    }
    // The programs inherit the CPUs they may run on: strace is left free.
    const std::string unpinned = pin(cpus);
    if (!unpinned.empty()) {
        (void)std::fprintf(stderr, "serveur-trace: %s\n", unpinned.c_str());
        return 3;
    }
    if (sc == Scenario::launcher) {
        const std::string path = dir + "/Quarel";
        execl(path.c_str(), "Quarel", static_cast<char*>(nullptr));
        std::perror(path.c_str());
        return 127;
    }
    const int delay = static_cast<int>(std::strtol(argv[5], nullptr, 10));
    std::vector<pid_t> started;
    for (const std::string& program : start_order(sc)) {
        if (!started.empty()) sleep_ms(delay);
        started.push_back(start(dir, program, -1));
    }
    for (const pid_t pid : started) {
        int st = 0;
        if (pid > 0) (void)waitpid(pid, &st, 0);
    }
    return 0;
}

}  // namespace trace
