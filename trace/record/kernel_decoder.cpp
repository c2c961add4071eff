// The kernel recorder's decoder: each event of a saved record, parsed by
// libtraceevent, becomes a line of run.events and what it tells goes into
// the event list (a call begun or returned, with the descriptor it is on,
// a fork, an exec, an end, a wake-up, a switch). Also how sched_switch
// printed its previous task's state. Uses libtraceevent, the event list and
// the events of a record (kernel_events.h).
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include "model/events.h"
#include "record/kernel.h"

#ifdef SERVEUR_KERNEL_RECORDER
#include <event-parse.h>

#include "record/kernel_decoder.h"
#include "record/kernel_events.h"
#endif

namespace trace {
namespace kernel {

char switched_out(const std::string& printed) {
    const std::string key = "prev_state=";
    const std::size_t at = printed.find(key);
    if (at == std::string::npos) return '?';
    const std::size_t from = at + key.size();
    const std::string state = printed.substr(from, printed.find(' ', from) - from);
    if (state.empty()) return '?';
    if (state[0] == 'R' || state.find('+') != std::string::npos) return 'R';
    return state.find('D') != std::string::npos ? 'D' : 'S';
}

#ifdef SERVEUR_KERNEL_RECORDER

namespace reading {

namespace {

long field(tep_event* e, tep_record* r, const char* name) {
    unsigned long long v = 0;
    if (tep_get_any_field_val(nullptr, e, name, r, &v, 0) != 0) return 0;
    return static_cast<long>(v);
}

std::string string_field(tep_event* e, tep_record* r, const char* name) {
    const tep_format_field* f = tep_find_field(e, name);
    if (f == nullptr) return "";
    int len = 0;
    const char* p = static_cast<const char*>(tep_get_field_raw(nullptr, e, name, r, &len, 0));
    if (p == nullptr || len <= 0) return "";
    return std::string(p, strnlen(p, static_cast<std::size_t>(len)));
}

// An open's queue name: the string where the tracepoint gives it
// ("name=serveur"), else its address ("u_name=0x7ffc...").
std::string open_name(tep_event* e, tep_record* r) {
    const std::string name = string_field(e, r, "__u_name_val");
    if (!name.empty()) return "name=" + name;
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "u_name=0x%lx", static_cast<unsigned long>(field(e, r, "u_name")));
    return buf;
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_interruption(long ret) { return ret <= -512 && ret >= -516; }  // ERESTARTSYS...

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// The record's first bytes, where the send's tracepoint carries them
// (Linux 7.0 on): its text up to the first NUL, cut where the bytes
// carried end before a NUL and before the record does.
void carried(tep_event* e, tep_record* r, Call& c) {
    if (tep_find_field(e, "__u_msg_ptr_val") == nullptr) return;
    int len = 0;
    const char* p = static_cast<const char*>(tep_get_field_raw(nullptr, e, "__u_msg_ptr_val", r, &len, 0));
    if (p == nullptr || len < 0) return;
    const std::size_t n = strnlen(p, static_cast<std::size_t>(len));
    c.has_record = true;
    c.record.assign(p, n);
    c.record_cut = n == static_cast<std::size_t>(len) && static_cast<long>(n) < field(e, r, "msg_len");
}

// A descriptor field (an unsigned int, or an mqd_t), -1 where it is none.
int descriptor(tep_event* e, tep_record* r, const char* name) {
    if (tep_find_field(e, name) == nullptr) return -1;
    const long v = field(e, r, name);
    return v >= 0 && v <= 0x7fffffff ? static_cast<int>(v) : -1;
}

// The descriptor a call is on, the copy it asks for and whether that
// closes on exec.
void descriptors(tep_event* e, tep_record* r, Call& c) {
    if (c.name == "mq_open" || c.name == "mq_unlink" || c.name == "wait4") return;
    if (c.name.compare(0, 3, "mq_") == 0) {
        c.fd = descriptor(e, r, "mqdes");
    } else if (c.name == "dup") {
        c.fd = descriptor(e, r, "fildes");
    } else if (c.name == "dup2" || c.name == "dup3") {
        c.fd = descriptor(e, r, "oldfd");
        c.new_fd = descriptor(e, r, "newfd");
        c.cloexec = c.name == "dup3" && (field(e, r, "flags") & O_CLOEXEC) != 0;
    } else {
        c.fd = descriptor(e, r, "fd");
    }
    if (c.name != "fcntl") return;
    c.fcntl_cmd = static_cast<int>(field(e, r, "cmd"));
    c.cloexec = c.fcntl_cmd == F_DUPFD_CLOEXEC || (c.fcntl_cmd == F_SETFD && (field(e, r, "arg") & FD_CLOEXEC) != 0);
}

// An open's capacity and message size as asked, where they are sound.
void attributes(Call& c, std::pair<long, long> asked) {
    c.attributes = true;
    c.capacity = asked.first > 0 && asked.first < 1000000 ? static_cast<int>(asked.first) : 0;
    c.message_size = asked.second > 0 ? asked.second : 0;
}

// A call of process `pid` that begins and ends at `at` (a fork, an exec),
// or begins there, on the CPU of `r`, at the record's last line.
Call call_at(int pid, const std::string& name, std::int64_t at, const tep_record* r, std::size_t line) {
    Call c;
    c.pid = pid;
    c.name = name;
    c.start = at;
    c.end = at;
    c.line = line;
    c.cpu = r->cpu;
    return c;
}

}  // namespace

void Decoder::event(tep_handle* tep, tep_event* e, tep_record* r) {
    const int pid = static_cast<int>(field(e, r, "common_pid"));
    const auto at = static_cast<std::int64_t>(r->ts);
    const std::string name = e->name;
    learn_names(e, r, pid, name);
    print(tep, e, r);
    std::ostringstream line;
    line << at << ' ' << r->cpu << ' ' << pid << ' ' << (pid == 0 ? "<idle>" : names_[pid]) << ' ' << name << ": "
         << printed_ << '\n';
    text_ += line.str();
    ++t_.lines;
    decode(e, r, pid, at, name);
}

void Decoder::learn_names(tep_event* e, tep_record* r, int pid, const std::string& name) {
    if (name == "sched_process_exec") {
        // A program that runs itself again (its /proc/self/exe) stays the
        // program it was.
        const std::string file = string_field(e, r, "filename");
        if (file != "/proc/self/exe" || names_.count(pid) == 0) names_[pid] = base_name(file);
    }
    if (name == "sched_switch") {
        know(static_cast<int>(field(e, r, "prev_pid")), string_field(e, r, "prev_comm"));
        know(static_cast<int>(field(e, r, "next_pid")), string_field(e, r, "next_comm"));
    }
    if (name == "sched_process_fork") {
        // The child runs its parent's program: by the whole name where the
        // parent's is known (the kernel's comm is its first 15 bytes).
        const std::string comm = string_field(e, r, "child_comm");
        const auto parent = names_.find(static_cast<int>(field(e, r, "parent_pid")));
        const bool whole = parent != names_.end() && !comm.empty() && parent->second.compare(0, comm.size(), comm) == 0;
        know(static_cast<int>(field(e, r, "child_pid")), whole ? parent->second : comm);
    }
    if (names_.count(pid) == 0 && pid != 0) names_[pid] = "?";
}

void Decoder::know(int pid, const std::string& comm) {
    if (pid != 0 && !comm.empty() && names_.count(pid) == 0) names_[pid] = comm;
}

void Decoder::decode(tep_event* e, tep_record* r, int pid, std::int64_t at, const std::string& name) {
    if (name.compare(0, 10, "sys_enter_") == 0 && recorded::read_as_call(name.substr(10))) {
        call_begins(e, r, pid, at, name);
    } else if (name == recorded::kAttrEvent) {
        attributes_asked(e, r, pid);
    } else if (name.compare(0, 9, "sys_exit_") == 0 && recorded::read_as_call(name.substr(9))) {
        call_returns(e, r, pid, at);
    } else if (name == "sys_enter_exit_group") {
        exit_asked(e, r, pid);
    } else if (name == "signal_generate") {
        signal_sent(e, r);
    } else if (name == "sched_process_fork") {
        forked(e, r, at);
    } else if (name == "sched_process_exec") {
        executed(r, pid, at);
    } else if (name == "sched_process_exit") {
        ended(e, r, at);
    } else if (name == "sched_waking") {
        woken(e, r, pid, at);
    } else if (name == "sched_switch") {
        switched(e, r, at);
    }
}

void Decoder::call_begins(tep_event* e, tep_record* r, int pid, std::int64_t at, const std::string& name) {
    if (goes_on(pid, name.substr(10), at)) return;
    Call c = call_at(pid, name.substr(10), at, r, t_.lines);
    if (c.name == "mq_open") {
        open_begins(e, r, pid, c);
    } else if (c.name == "mq_timedsend") {
        c.priority = static_cast<unsigned>(field(e, r, "msg_prio"));
        carried(e, r, c);
    }
    if (c.name == "wait4") c.args = {"pid=" + std::to_string(static_cast<int>(field(e, r, "upid")))};
    descriptors(e, r, c);
    open_[pid] = t_.calls.size();
    t_.calls.push_back(c);
}

// The attributes the probe gave before the entry, if it did; the flags and
// the queue's name.
void Decoder::open_begins(tep_event* e, tep_record* r, int pid, Call& c) {
    const auto a = asked_.find(pid);
    if (a != asked_.end()) {
        attributes(c, a->second);
        asked_.erase(a);
    }
    c.creates = (field(e, r, "oflag") & O_CREAT) != 0;
    c.exclusive = (field(e, r, "oflag") & O_EXCL) != 0;
    c.nonblocking = (field(e, r, "oflag") & O_NONBLOCK) != 0;
    c.queue = string_field(e, r, "__u_name_val");
    c.args = {"oflag=" + std::to_string(field(e, r, "oflag"))};
    c.args.push_back(open_name(e, r));
}

// The attributes of the open the process is entering: the probe is written
// with the entry, before or after it.
void Decoder::attributes_asked(tep_event* e, tep_record* r, int pid) {
    const std::pair<long, long> asked = {field(e, r, "maxmsg"), field(e, r, "msgsize")};
    const auto o = open_.find(pid);
    if (o != open_.end() && t_.calls[o->second].name == "mq_open" && !t_.calls[o->second].attributes) {
        attributes(t_.calls[o->second], asked);
    } else {
        asked_[pid] = asked;
    }
}

// A call a signal interrupted (ERESTARTSYS...) returns nothing yet: what
// the process does next tells. Entering the same call again, it goes on
// with it (the kernel restarts it after the handler, or the program asks
// again); making another call, or exiting, it had the call fail with EINTR;
// killed, it never returned.
void Decoder::call_returns(tep_event* e, tep_record* r, int pid, std::int64_t at) {
    const auto o = open_.find(pid);
    if (o == open_.end()) return;
    const long ret = field(e, r, "ret");
    if (is_interruption(ret)) interrupted_[pid] = {o->second, at};
    if (!is_interruption(ret)) returned(t_.calls[o->second], at, ret);
    open_.erase(o);
}

// Whether process `pid`, entering `call` after a call a signal interrupted,
// at `at_entry`, goes on with that one; else that one failed with EINTR.
bool Decoder::goes_on(int pid, const std::string& call, std::int64_t at_entry) {
    const auto was = interrupted_.find(pid);
    if (was == interrupted_.end()) return false;
    const auto [k, at] = was->second;
    interrupted_.erase(was);
    if (t_.calls[k].name == call) {
        open_[pid] = k;
        t_.calls[k].resumed = at_entry;
        return true;
    }
    returned(t_.calls[k], at, -EINTR);
    return false;
}

void Decoder::returned(Call& c, std::int64_t at, long ret) {
    c.end = at;
    c.finished = true;
    c.result = ret;
    if (ret < 0) {
        c.failed = true;
        c.result = -1;
        const char* n = strerrorname_np(static_cast<int>(-ret));
        c.error = n != nullptr ? n : "E" + std::to_string(-ret);
        c.error_text = std::strerror(static_cast<int>(-ret));
    }
}

void Decoder::exit_asked(tep_event* e, tep_record* r, int pid) {
    codes_[pid] = static_cast<int>(field(e, r, "error_code"));
}

void Decoder::signal_sent(tep_event* e, tep_record* r) {
    if (field(e, r, "result") == 0) signals_[static_cast<int>(field(e, r, "pid"))] = static_cast<int>(field(e, r, "sig"));
}

// The parent's fork, returning the child's pid.
void Decoder::forked(tep_event* e, tep_record* r, std::int64_t at) {
    Call c = call_at(static_cast<int>(field(e, r, "parent_pid")), "fork", at, r, t_.lines);
    c.finished = true;
    c.result = field(e, r, "child_pid");
    t_.calls.push_back(c);
}

void Decoder::executed(const tep_record* r, int pid, std::int64_t at) {
    Call c = call_at(pid, "execve", at, r, t_.lines);
    c.finished = true;
    c.program = names_[pid];
    t_.calls.push_back(c);
}

// A process's end: with the status it asked for, else killed by the last
// signal sent to it.
void Decoder::ended(tep_event* e, tep_record* r, std::int64_t at) {
    Exit x;
    x.pid = static_cast<int>(field(e, r, "pid"));
    x.at = at;
    const auto code = codes_.find(x.pid);
    if (code != codes_.end()) {
        x.code = code->second;
    } else {
        x.killed = true;
        const auto sig = signals_.find(x.pid);
        x.code = sig != signals_.end() ? sig->second : 0;
        x.signal = sig != signals_.end() ? signal_name(sig->second) : "a signal";
    }
    t_.exits.push_back(x);
    open_.erase(x.pid);
    if (!x.killed) (void)goes_on(x.pid, "", at);
    interrupted_.erase(x.pid);
}

void Decoder::woken(tep_event* e, tep_record* r, int pid, std::int64_t at) {
    Wake w;
    w.at = at;
    w.pid = static_cast<int>(field(e, r, "pid"));
    w.by = pid;
    w.cpu = r->cpu;
    w.target_cpu = static_cast<int>(field(e, r, "target_cpu"));
    know(w.pid, string_field(e, r, "comm"));
    t_.wakes.push_back(w);
}

// The previous task's state as the format printed it, else from its bits.
void Decoder::switched(tep_event* e, tep_record* r, std::int64_t at) {
    Switch s;
    s.at = at;
    s.cpu = r->cpu;
    s.prev = static_cast<int>(field(e, r, "prev_pid"));
    s.next = static_cast<int>(field(e, r, "next_pid"));
    const long state = field(e, r, "prev_state");
    s.prev_state = switched_out(printed_);
    if (s.prev_state == '?') s.prev_state = (state & 0x7f) == 0 ? 'R' : (state & 2) != 0 ? 'D' : 'S';
    t_.switches.push_back(s);
}

}  // namespace reading

#endif

}  // namespace kernel
}  // namespace trace
