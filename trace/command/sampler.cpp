// The sampler of an untraced run: the run's first process starts it, at
// the idle priority, then the programs, and each looks at the queue's depth
// (mq_getattr in the run's IPC namespace) and at what the programs sleep in
// (/proc/PID/syscall, kept open); what they saw is told to the tool in one
// line, which sampled_run reads back. All of it but sampled_run runs in the
// run's forked processes, which only exec or _exit. Uses the driver's
// starting of the programs, the namespaces' helpers and the base.
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "command/driver.h"
#include "command/namespaces.h"
#include "command/session.h"
#include "isolation.h"

namespace trace {
namespace session {

namespace {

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

// A process's name, from its /proc/PID/comm: what precedes the newline.
std::string comm_of(pid_t pid) {
    const std::string text = files::read("/proc/" + std::to_string(pid) + "/comm");
    return text.substr(0, text.find('\n'));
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

// What the first process itself saw of the queue and of the programs,
// whenever it started one.
struct Looks {
    mqd_t q = static_cast<mqd_t>(-1);
    int largest = 0;
    int capacity = 0;  // the queue's, where it was seen
    bool send_seen = false;
    bool receive_seen = false;
};

// What the programs already started are doing when the next one comes:
// the sampler may get no processor on a busy machine.
void look(Looks& l, const std::vector<std::string>& order, const std::vector<pid_t>& children) {
    l.largest = std::max(l.largest, depth_now(l.q, l.capacity));
    for (std::size_t k = 0; k < children.size(); ++k) {
        Syscall now;
        now.watch(children[k]);
        const long call = now.now();
        if (order[k] == "Fervane" && call == SYS_mq_timedsend) l.send_seen = true;
        if (order[k] == "Tolvisse" && call == SYS_mq_timedreceive) l.receive_seen = true;
    }
}

// The programs' output, kept in memory for their narration. Appending: the
// programs share it, and each write goes after the last (at a shared
// offset, two writes at once could land on the same bytes).
int run_output(int fd) {
    const int out = memfd_create("run.out", MFD_CLOEXEC);
    if (out == -1 || fcntl(out, F_SETFL, O_APPEND) == -1) {
        refuse(fd, std::string("memfd_create: ") + std::strerror(errno));
    }
    return out;
}

// The sampler started, in a process of its own, with what it sees in
// memory shared with this one.
Seen* start_sampler(int fd, pid_t& sampler) {
    // An anonymous mapping takes no file (-1, as the manual page asks).
    // cppcheck-suppress invalidFunctionArg
    void* shared = mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) refuse(fd, std::string("mmap: ") + std::strerror(errno));
    Seen* const sampled = new (shared) Seen;
    sampler = fork();
    if (sampler == -1) refuse(fd, std::string("fork: ") + std::strerror(errno));
    if (sampler == 0) sample(*sampled);
    return sampled;
}

// The scenario's programs started at their times, looked at as each next
// one comes; `t0` is the first one's exec. True when the time limit rang
// before the last one started.
bool start_programs(int fd, const Setup& s, const std::vector<std::string>& order, int out, Looks& l,
                    std::vector<pid_t>& children, std::int64_t& t0) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && !sleep_within_limit(s.delay_ms)) return true;
        look(l, order, children);
        const pid_t pid = start(s.programs, order[i], out, i == 0 ? &t0 : nullptr);
        if (pid == -1) refuse(fd, std::string("fork: ") + std::strerror(errno));
        children.push_back(pid);
    }
    return false;
}

// Waits for the programs to end, each end's time into `last_end`; true
// when the time limit rang first.
bool wait_programs(const std::vector<pid_t>& children, pid_t sampler, std::int64_t& last_end) {
    std::size_t left = children.size();
    while (left > 0) {
        int st = 0;
        const pid_t got = wait(&st);
        if (got == -1 && errno == EINTR) {
            if (alarm_rang != 0) return true;
        } else if (got == -1) {
            break;
        } else if (got != sampler) {
            for (const pid_t c : children) left -= c == got ? 1 : 0;
            last_end = now_ns();
        }
    }
    return false;
}

// Even killed, the sampler ends only once it gets a processor: at the
// idle priority on a busy machine, up to a second later. Where the
// priority may be raised (as root), it is, and the sampler ends at once;
// elsewhere it is left to end by itself, and the tool does not wait for it.
void end_sampler(pid_t sampler) {
    const struct sched_param normal {};
    const bool raised = sched_setscheduler(sampler, SCHED_OTHER, &normal) == 0;
    (void)kill(sampler, SIGKILL);
    while (raised && waitpid(sampler, nullptr, 0) == -1 && errno == EINTR) {
    }
}

// The line that tells the tool what the run showed (see sampled_run).
std::string sampled_line(bool cut, const Looks& l, const Seen& sampled, const Narrated& said, double ms) {
    std::ostringstream line;
    line << "sampled " << (cut ? "cut" : "whole") << " " << std::max(l.largest, sampled.largest.load()) << " "
         << (l.send_seen || sampled.send_blocked.load()) << " " << (l.receive_seen || sampled.receive_blocked.load())
         << " " << sampled.samples.load() << " " << ms << " " << said.producer << " " << said.consumer << " "
         << std::max(l.capacity, sampled.capacity.load());
    return line.str();
}

// The namespace's first process in an untraced run: starts the sampler,
// then the scenario's programs at their times, and waits for them; the time
// limit counts from the start of the first, delay included, and is theirs
// alone. It looks at the queue itself too, whenever it starts a program.
// The programs' output is kept in memory, for their narration.
[[noreturn]] void first_of_sampled(int fd, const Setup& s) {
    const std::string no_proc = isolation::own_proc();
    if (!no_proc.empty()) refuse(fd, no_proc);
    const int out = run_output(fd);
    const std::vector<std::string> order = start_order(s.scenario);
    // The launcher finds its peers in its working directory.
    if (s.scenario == Scenario::launcher && chdir(s.programs.c_str()) == -1) {
        refuse(fd, s.programs + ": " + std::strerror(errno));
    }
    pid_t sampler = -1;
    const Seen* const sampled = start_sampler(fd, sampler);
    // The programs on their CPUs, the sampler where it finds one idle.
    const std::string unpinned = pin(s.cpus);
    if (!unpinned.empty()) refuse(fd, unpinned);
    arm(s.time_limit_s);
    Looks l;
    std::vector<pid_t> children;
    // A run lasts from the first program's exec to the last one's end, as a
    // traced run's record shows it.
    std::int64_t t0 = now_ns();
    std::int64_t last_end = t0;
    bool cut = start_programs(fd, s, order, out, l, children, t0);
    if (!cut) cut = wait_programs(children, sampler, last_end);
    end_sampler(sampler);
    const Narrated said = narrated(read_whole(out));
    tell(fd, sampled_line(cut, l, *sampled, said, static_cast<double>(last_end - t0) / 1e6));
    _exit(0);
}

}  // namespace

}  // namespace session

Outcome sampled_run(const Setup& s, Sampled& seen) {
    std::string told;
    Outcome o = session::in_namespaces(
        s, told, [&](int fd) { session::first_of_sampled(fd, s); }, [](pid_t) { return std::string(); });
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

}  // namespace trace
