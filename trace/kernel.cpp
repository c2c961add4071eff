#include "kernel.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ios>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "events.h"

#ifdef SERVEUR_KERNEL_RECORDER
#include <event-parse.h>
#include <trace-seq.h>
// kbuffer.h declares C functions without saying so to C++.
extern "C" {
#include <kbuffer.h>
}

#include "tracefs_glue.h"
#endif

namespace trace {
namespace kernel {

#ifndef SERVEUR_KERNEL_RECORDER

bool built() { return false; }
std::string libraries() { return "none"; }
std::string unavailable() { return "this serveur-trace was built without libtracefs and libtraceevent"; }
Recorder::~Recorder() = default;
std::string Recorder::open() { return unavailable(); }
std::string Recorder::start(pid_t) { return unavailable(); }
std::string Recorder::save(const std::string&) { return unavailable(); }
void Recorder::remove() {}
std::string read(const std::string&, const std::string&, Trace&, std::string&) { return unavailable(); }
std::vector<std::string> instances() { return {}; }

#else

namespace {

constexpr const char* kPrefix = "serveur-trace-";
constexpr const char* kNotInitial = "not in the initial PID namespace, whose pids the kernel's event filter takes";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_text(const std::string& path, const char* data, std::size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data, static_cast<std::streamsize>(size));
    return static_cast<bool>(f);
}

std::string read_text(const std::string& path, bool& ok) {
    const std::ifstream f(path, std::ios::binary);
    ok = static_cast<bool>(f);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The initial PID namespace's inode (PROC_PID_INIT_INO).
bool in_initial_pid_namespace() {
    char buf[64];
    const ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    return std::strcmp(buf, "pid:[4026531836]") == 0;
}

// When process `pid` started, in clock ticks since boot (/proc/PID/stat's
// 22nd field), or "" when there is no such process: with the pid, it names
// one process for good, whatever pids are reused later.
std::string started(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return "";
    // The program's name, in parentheses, may hold blanks: count after it.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(stat.substr(close + 1));
    std::string word;
    for (int field = 3; field <= 22 && rest >> word; ++field) {
        if (field == 22) return word;
    }
    return "";
}

// The run's events: the queue calls' entries and exits (and the exit
// group's, for the exit status), the scheduler's, and the signals sent.
struct Event {
    const char* system;
    const char* name;
};
constexpr Event kEvents[] = {
    {"syscalls", "sys_enter_mq_open"},        {"syscalls", "sys_exit_mq_open"},
    {"syscalls", "sys_enter_mq_timedsend"},   {"syscalls", "sys_exit_mq_timedsend"},
    {"syscalls", "sys_enter_mq_timedreceive"}, {"syscalls", "sys_exit_mq_timedreceive"},
    {"syscalls", "sys_enter_mq_unlink"},      {"syscalls", "sys_exit_mq_unlink"},
    {"syscalls", "sys_enter_mq_getsetattr"},  {"syscalls", "sys_exit_mq_getsetattr"},
    {"syscalls", "sys_enter_mq_notify"},      {"syscalls", "sys_exit_mq_notify"},
    {"syscalls", "sys_enter_exit_group"},     {"sched", "sched_waking"},
    {"sched", "sched_switch"},                {"sched", "sched_process_fork"},
    {"sched", "sched_process_exec"},          {"sched", "sched_process_exit"},
    {"signal", "signal_generate"},
};

tracefs_instance* as_instance(void* p) { return static_cast<tracefs_instance*>(p); }

// The attributes a creating open asks for (struct mq_attr: mq_flags,
// mq_maxmsg, mq_msgsize, mq_curmsgs, all long): sys_enter_mq_open gives
// only their address, and an event probe on it reads them from the
// caller's memory. Event probes are a kernel option (CONFIG_EPROBE_EVENTS,
// Linux 5.15 on); where there is none, the record goes without them. (A
// uprobe on the C library's mq_open could read them too, but its
// breakpoint goes into every process of the machine that maps the
// library, and traps one run under valgrind.) A dynamic event is the
// machine's: it is named after the instance
// ("serveur_trace_PID_START/mq_attr") and enabled in it only.
constexpr const char* kAttrEvent = "mq_attr";
constexpr const char* kAttrFormat = "probe.mq_attr.format";
constexpr const char* kAttrProbe = "syscalls.sys_enter_mq_open maxmsg=+u8($u_attr):s64 msgsize=+u16($u_attr):s64";

std::string probe_group(const std::string& instance) {
    std::string g = instance;
    std::replace(g.begin(), g.end(), '-', '_');
    return g;
}

// Appends one definition to dynamic_events (never truncating it, which
// would remove every dynamic event of the machine). Returns false and sets
// errno when refused.
bool define_dynamic(const std::string& definition) {
    const char* dir = serveur_tracefs_dir();
    if (dir == nullptr) return false;
    const std::string path = std::string(dir) + "/dynamic_events";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd == -1) return false;
    const std::string line = definition + "\n";
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int saved = errno;
    (void)::close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(line.size());
}

// Removes the probe of instance `name`, once the instance is gone.
void remove_attr_probe(const std::string& name) {
    const char* dir = serveur_tracefs_dir();
    if (dir == nullptr) return;
    struct stat st {};
    const std::string group = probe_group(name);
    if (stat((std::string(dir) + "/events/" + group).c_str(), &st) == -1) return;
    (void)define_dynamic("-:" + group + "/" + kAttrEvent);
}

// Makes the probe for instance `i` named `name` and enables it there.
// Where the kernel has no event probes, or the dynamic events may not be
// written (a user with the right to make instances only), the record goes
// without the attributes, and the summary says how it knows the capacity,
// or that it does not.
void add_attr_probe(tracefs_instance* i, const std::string& name) {
    const std::string group = probe_group(name);
    if (!define_dynamic("e:" + group + "/" + kAttrEvent + " " + kAttrProbe)) return;
    if (serveur_tracefs_enable(i, group.c_str(), kAttrEvent) == -1) remove_attr_probe(name);
}


// Removes an instance by name.
void destroy(const std::string& name) {
    bool made = false;
    tracefs_instance* i = serveur_tracefs_create(name.c_str(), &made);
    if (i == nullptr) return;
    (void)serveur_tracefs_off(i);
    (void)serveur_tracefs_destroy(i);
    serveur_tracefs_free(i);
    remove_attr_probe(name);
}

// Removes the instances of processes that no longer run: an instance is
// named "serveur-trace-PID-START", after the process that made it and when
// that started. The pid is one of the initial PID namespace, which the
// recorder runs in, and so is this /proc.
void remove_stale() {
    for (const std::string& name : instances()) {
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), &end, 10);
        if (end == nullptr || *end != '-') continue;
        if (started(pid) != end + 1) destroy(name);
    }
    // Probes whose instance went without them.
    const char* dir = serveur_tracefs_dir();
    bool ok = false;
    std::istringstream defined(dir != nullptr ? read_text(std::string(dir) + "/dynamic_events", ok) : "");
    std::string line;
    const std::string head = probe_group(kPrefix);
    while (std::getline(defined, line)) {
        // "e:GROUP/EVENT ...", whatever the type of event.
        if (line.size() < 2 || line[1] != ':' || line.compare(2, head.size(), head) != 0) continue;
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        char* end = nullptr;
        const long pid = std::strtol(line.c_str() + 2 + head.size(), &end, 10);
        if (end == nullptr || *end != '_') continue;
        const std::string start = line.substr(static_cast<std::size_t>(end + 1 - line.c_str()),
                                              slash - static_cast<std::size_t>(end + 1 - line.c_str()));
        if (started(pid) != start) (void)define_dynamic("-:" + line.substr(2, slash - 2) + "/" + kAttrEvent);
    }
}

std::string file_of(const std::string& dir, const Event& e) { return dir + "/" + e.system + "." + e.name + ".format"; }

}  // namespace

bool built() { return true; }
std::string libraries() {
    return std::string("libtracefs ") + SERVEUR_LIBTRACEFS_VERSION + ", libtraceevent " + SERVEUR_LIBTRACEEVENT_VERSION;
}

std::string unavailable() {
    errno = 0;
    const char* dir = serveur_tracefs_dir();
    if (dir == nullptr) {
        return std::string("no tracing file system: tracefs is not mounted and cannot be: ") +
               (errno != 0 ? std::strerror(errno) : "mount refused");
    }
    const std::string instances_dir = std::string(dir) + "/instances";
    if (access(instances_dir.c_str(), W_OK) == -1) {
        return "no right to make a tracing instance: " + instances_dir + ": " + std::strerror(errno);
    }
    for (const Event& e : kEvents) {
        if (!serveur_tracefs_event_exists(nullptr, e.system, e.name)) {
            return std::string("the kernel has no tracepoint ") + e.system + ":" + e.name;
        }
    }
    if (!in_initial_pid_namespace()) {
        return kNotInitial;
    }
    return "";
}

Recorder::~Recorder() { remove(); }

std::string Recorder::open() {
    // The names and the liveness of instances are judged by pids of the
    // initial PID namespace: elsewhere no instance is made (nor removed).
    if (!in_initial_pid_namespace()) return kNotInitial;
    remove_stale();
    const std::string own = kPrefix + std::to_string(getpid()) + "-" + started(getpid());
    bool made = false;
    tracefs_instance* i = serveur_tracefs_create(own.c_str(), &made);
    if (i == nullptr) return errno_text(("cannot make the tracing instance " + own).c_str());
    instance_ = i;
    name_ = own;
    // A new instance traces from the start: off before any event is on.
    if (serveur_tracefs_off(i) == -1) return errno_text("cannot turn tracing off in the instance");
    if (!made) return "the tracing instance " + own + " was there already";
    if (serveur_tracefs_write(i, "trace_clock", "mono") == -1) return errno_text("cannot set the trace clock mono");
    if (serveur_tracefs_event_fork(i) == -1) return errno_text("cannot set event-fork");
    for (const Event& e : kEvents) {
        if (serveur_tracefs_enable(i, e.system, e.name) == -1) {
            return errno_text((std::string("cannot enable ") + e.system + ":" + e.name).c_str());
        }
    }
    add_attr_probe(i, own);
    return "";
}

std::string Recorder::start(pid_t pid) {
    if (instance_ == nullptr) return "no tracing instance";
    const std::string p = std::to_string(pid);
    if (serveur_tracefs_write(as_instance(instance_), "set_event_pid", p.c_str()) == -1) {
        return errno_text("cannot set the event pid filter");
    }
    if (serveur_tracefs_on(as_instance(instance_)) == -1) return errno_text("cannot turn tracing on");
    return "";
}

std::string Recorder::save(const std::string& dir) {
    if (instance_ == nullptr) return "no tracing instance";
    tracefs_instance* i = as_instance(instance_);
    (void)serveur_tracefs_off(i);
    if (mkdir(dir.c_str(), 0777) == -1) return errno_text(dir.c_str());
    int size = 0;
    char* header = serveur_tracefs_read(i, "events/header_page", &size);
    if (header == nullptr) return errno_text("cannot read events/header_page");
    bool ok = write_text(dir + "/header_page", header, static_cast<std::size_t>(size));
    std::free(header);
    for (const Event& e : kEvents) {
        const std::string f = std::string("events/") + e.system + "/" + e.name + "/format";
        char* format = serveur_tracefs_read(i, f.c_str(), &size);
        if (format == nullptr) return errno_text(("cannot read " + f).c_str());
        ok = ok && write_text(file_of(dir, e), format, static_cast<std::size_t>(size));
        std::free(format);
    }
    const std::string probe = "events/" + probe_group(name_) + "/" + kAttrEvent + "/format";
    if (char* format = serveur_tracefs_read(i, probe.c_str(), &size); format != nullptr) {
        ok = ok && write_text(dir + "/" + kAttrFormat, format, static_cast<std::size_t>(size));
        std::free(format);
    }
    const std::string machine = "long " + std::to_string(sizeof(long)) + "\npage " +
                                std::to_string(sysconf(_SC_PAGESIZE)) + "\n";
    ok = ok && write_text(dir + "/machine", machine.data(), machine.size());
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    for (long cpu = 0; cpu < cpus && ok; ++cpu) {
        const std::string stats = "per_cpu/cpu" + std::to_string(cpu) + "/stats";
        char* text = serveur_tracefs_read(i, stats.c_str(), &size);
        if (text == nullptr) continue;  // a CPU that is not there
        ok = write_text(dir + "/cpu" + std::to_string(cpu) + ".stats", text, static_cast<std::size_t>(size));
        std::free(text);
        tracefs_cpu* c = serveur_tracefs_cpu_open(i, static_cast<int>(cpu));
        if (c == nullptr) return errno_text(("cannot open the ring buffer of CPU " + std::to_string(cpu)).c_str());
        const int page = serveur_tracefs_cpu_size(c);
        std::vector<char> buf(static_cast<std::size_t>(std::max(page, 1)));
        std::string pages;
        // Whole sub-buffers first, then what the last one holds.
        for (int pass = 0; pass < 2; ++pass) {
            for (;;) {
                std::fill(buf.begin(), buf.end(), '\0');
                const int n = pass == 0 ? serveur_tracefs_cpu_read(c, buf.data()) : serveur_tracefs_cpu_flush(c, buf.data());
                if (n <= 0) break;
                pages.append(buf.data(), buf.size());
            }
        }
        serveur_tracefs_cpu_close(c);
        if (pages.empty()) continue;  // nothing of the run on this CPU
        ok = write_text(dir + "/cpu" + std::to_string(cpu) + ".raw", pages.data(), pages.size()) &&
             write_text(dir + "/cpu" + std::to_string(cpu) + ".page", std::to_string(page).data(),
                        std::to_string(page).size());
    }
    return ok ? "" : errno_text(("cannot write in " + dir).c_str());
}

void Recorder::remove() {
    if (instance_ == nullptr) return;
    tracefs_instance* i = as_instance(instance_);
    (void)serveur_tracefs_off(i);
    (void)serveur_tracefs_destroy(i);
    serveur_tracefs_free(i);
    instance_ = nullptr;
    remove_attr_probe(name_);
}

std::vector<std::string> instances() {
    std::vector<std::string> v;
    // All of them, sorted out here: libtracefs 1.6 does not free the
    // regular expression it would be given.
    char** list = serveur_tracefs_instances(nullptr);
    if (list == nullptr) return v;
    for (char** p = list; *p != nullptr; ++p) {
        const std::string name = *p;
        const std::size_t dash = name.find('-', std::strlen(kPrefix));
        const auto digits = [&name](std::size_t from, std::size_t to) {
            return to > from && name.find_first_not_of("0123456789", from) >= to;
        };
        if (name.compare(0, std::strlen(kPrefix), kPrefix) == 0 && dash != std::string::npos &&
            digits(std::strlen(kPrefix), dash) && digits(dash + 1, name.size())) {
            v.push_back(name);
        }
    }
    serveur_tracefs_list_free(list);
    return v;
}

namespace {

// One event out of the ring buffers.
struct Raw {
    std::uint64_t ts = 0;
    int cpu = 0;
    std::size_t order = 0;
    std::vector<char> data;
};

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

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "overrun: 3" and the like, summed over the counts of lost events.
long lost_in(const std::string& stats) {
    long lost = 0;
    std::istringstream in(stats);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key == "overrun" || key == "commit overrun" || key == "dropped events") {
            lost += std::strtol(line.c_str() + colon + 1, nullptr, 10);
        }
    }
    return lost;
}

// The records' texts, from what the programs printed: the producer's
// "'J'ai produit TEXT'" before each send, the consumer's "Consommateur ---
// Code de retour =  N'" then "'J'ai consomme TEXT'" after each receive. A
// failed receive is told too (code -1, then whatever the buffer held): it
// took no record, and its text is no record's.
void narrated(const std::string& out, std::vector<std::string>& sent, std::vector<std::string>& received) {
    std::istringstream in(out);
    std::string line;
    bool after_receive = false;
    bool receive_failed = false;
    const std::string produced = "'J'ai produit ";
    const std::string consumed = "'J'ai consomme ";
    const std::string code = "Consommateur --- Code de retour = ";
    while (std::getline(in, line)) {
        if (line.compare(0, produced.size(), produced) == 0 && line.back() == '\'') {
            sent.push_back(line.substr(produced.size(), line.size() - produced.size() - 1));
        } else if (line.compare(0, code.size(), code) == 0) {
            after_receive = true;
            receive_failed = std::strtol(line.c_str() + code.size(), nullptr, 10) < 0;
            continue;
        } else if (after_receive && !receive_failed && line.compare(0, consumed.size(), consumed) == 0 &&
                   line.back() == '\'') {
            received.push_back(line.substr(consumed.size(), line.size() - consumed.size() - 1));
        }
        after_receive = false;
    }
}

// An event's fields by name, for one whose print format libtraceevent
// cannot read (libtraceevent 1.7 knows no __print_dynamic_array): numbers
// as numbers, arrays of characters as their text up to the first NUL.
std::string fields_of(tep_event* e, tep_record* r) {
    tep_format_field** fields = tep_event_fields(e);
    if (fields == nullptr) return "";
    std::string out;
    for (tep_format_field** f = fields; *f != nullptr; ++f) {
        tep_format_field* x = *f;
        out += (out.empty() ? "" : " ") + std::string(x->name) + "=";
        if ((x->flags & TEP_FIELD_IS_STRING) != 0 || (x->flags & TEP_FIELD_IS_DYNAMIC) != 0) {
            int len = 0;
            const char* p = static_cast<const char*>(tep_get_field_raw(nullptr, e, x->name, r, &len, 0));
            out += "\"";
            if (p != nullptr && len > 0) {
                for (std::size_t i = 0; i < strnlen(p, static_cast<std::size_t>(len)); ++i) {
                    const auto ch = static_cast<unsigned char>(p[i]);
                    char esc[8];
                    (void)std::snprintf(esc, sizeof esc, "\\x%02x", ch);
                    out += ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' ? std::string(1, p[i]) : esc;
                }
            }
            out += "\"";
        } else {
            unsigned long long v = 0;
            if (tep_read_number_field(x, r->data, &v) == 0) {
                char num[32];
                (void)std::snprintf(num, sizeof num, (x->flags & TEP_FIELD_IS_SIGNED) != 0 ? "%lld" : "0x%llx",
                                    static_cast<long long>(v));
                out += num;
            }
        }
    }
    std::free(fields);
    return out;
}

bool is_interruption(long ret) { return ret <= -512 && ret >= -516; }  // ERESTARTSYS...

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

class Decoder {
public:
    Decoder(Trace& t, std::string& text) : t_(t), text_(text) {}

    void event(tep_handle* tep, tep_event* e, tep_record* r) {
        const int pid = static_cast<int>(field(e, r, "common_pid"));
        const auto at = static_cast<std::int64_t>(r->ts);
        const std::string name = e->name;
        if (name == "sched_process_exec") names_[pid] = base_name(string_field(e, r, "filename"));
        if (name == "sched_switch") {
            know(static_cast<int>(field(e, r, "prev_pid")), string_field(e, r, "prev_comm"));
            know(static_cast<int>(field(e, r, "next_pid")), string_field(e, r, "next_comm"));
        }
        if (name == "sched_process_fork") {
            know(static_cast<int>(field(e, r, "child_pid")), string_field(e, r, "child_comm"));
        }
        if (names_.count(pid) == 0 && pid != 0) names_[pid] = "?";
        std::ostringstream line;
        line << at << ' ' << r->cpu << ' ' << pid << ' ' << (pid == 0 ? "<idle>" : names_[pid]) << ' ' << name << ": ";
        if ((e->flags & TEP_EVENT_FL_FAILED) != 0) {
            line << fields_of(e, r) << '\n';
        } else {
            trace_seq s;
            trace_seq_init(&s);
            tep_print_event(tep, &s, r, "%s", TEP_PRINT_INFO);
            trace_seq_terminate(&s);
            line << s.buffer << '\n';
            trace_seq_destroy(&s);
        }
        text_ += line.str();
        ++t_.lines;
        decode(e, r, pid, at, name);
    }

    // The texts the programs told, call by call: the producer tells each
    // text before its send, so the k-th send is the k-th told, failed or
    // not; the consumer tells each receive's after it returned, and a
    // failed one apart. A send whose record carries no bytes takes the text
    // told as its record's.
    void finish(const std::string& narration) {
        std::vector<std::string> sent;
        std::vector<std::string> received;
        narrated(narration, sent, received);
        std::size_t k_send = 0;
        std::size_t k_receive = 0;
        for (Call& c : t_.calls) {
            if (c.name == "mq_timedsend") {
                if (k_send < sent.size()) {
                    c.has_told = true;
                    c.told = sent[k_send];
                    if (!c.has_record && !c.failed) {
                        c.has_record = true;
                        c.record = c.told;
                    }
                }
                ++k_send;
            } else if (c.name == "mq_timedreceive" && c.finished && !c.failed) {
                if (k_receive < received.size()) {
                    c.has_told = true;
                    c.told = received[k_receive];
                    c.has_record = true;
                    c.record = c.told;
                }
                ++k_receive;
            }
        }
    }

private:
    // The record's first bytes, where the send's tracepoint carries them
    // (Linux 7.0 on): its text up to the first NUL, cut where the bytes
    // carried end before a NUL and before the record does.
    static void carried(tep_event* e, tep_record* r, Call& c) {
        if (tep_find_field(e, "__u_msg_ptr_val") == nullptr) return;
        int len = 0;
        const char* p = static_cast<const char*>(tep_get_field_raw(nullptr, e, "__u_msg_ptr_val", r, &len, 0));
        if (p == nullptr || len < 0) return;
        const std::size_t n = strnlen(p, static_cast<std::size_t>(len));
        c.has_record = true;
        c.record.assign(p, n);
        c.record_cut = n == static_cast<std::size_t>(len) && static_cast<long>(n) < field(e, r, "msg_len");
    }

    // An open's capacity and message size as asked, where they are sound.
    static void attributes(Call& c, std::pair<long, long> asked) {
        c.attributes = true;
        c.capacity = asked.first > 0 && asked.first < 1000000 ? static_cast<int>(asked.first) : 0;
        c.message_size = asked.second > 0 ? asked.second : 0;
    }

    void know(int pid, const std::string& comm) {
        if (pid != 0 && !comm.empty() && names_.count(pid) == 0) names_[pid] = comm;
    }

    void decode(tep_event* e, tep_record* r, int pid, std::int64_t at, const std::string& name) {
        if (name.compare(0, 13, "sys_enter_mq_") == 0) {
            Call c;
            c.pid = pid;
            c.name = name.substr(10);
            c.start = at;
            c.end = at;
            c.line = t_.lines;
            c.cpu = r->cpu;
            if (c.name == "mq_open") {
                const auto a = asked_.find(pid);
                if (a != asked_.end()) {
                    attributes(c, a->second);
                    asked_.erase(a);
                }
                c.creates = (field(e, r, "oflag") & O_CREAT) != 0;
                c.exclusive = (field(e, r, "oflag") & O_EXCL) != 0;
                c.queue = string_field(e, r, "__u_name_val");
                c.args = {"oflag=" + std::to_string(field(e, r, "oflag"))};
            } else if (c.name == "mq_timedsend") {
                c.priority = static_cast<unsigned>(field(e, r, "msg_prio"));
                carried(e, r, c);
            }
            open_[pid] = t_.calls.size();
            t_.calls.push_back(c);
        } else if (name == kAttrEvent) {
            // The attributes of the open the process is entering: the probe
            // is written with the entry, before or after it.
            const std::pair<long, long> asked = {field(e, r, "maxmsg"), field(e, r, "msgsize")};
            const auto o = open_.find(pid);
            if (o != open_.end() && t_.calls[o->second].name == "mq_open" && !t_.calls[o->second].attributes) {
                attributes(t_.calls[o->second], asked);
            } else {
                asked_[pid] = asked;
            }
        } else if (name.compare(0, 12, "sys_exit_mq_") == 0) {
            const auto o = open_.find(pid);
            if (o == open_.end()) return;
            Call& c = t_.calls[o->second];
            open_.erase(o);
            const long ret = field(e, r, "ret");
            if (is_interruption(ret)) return;  // ended by a signal: it did not return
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
        } else if (name == "sys_enter_exit_group") {
            codes_[pid] = static_cast<int>(field(e, r, "error_code"));
        } else if (name == "signal_generate") {
            if (field(e, r, "result") == 0) signals_[static_cast<int>(field(e, r, "pid"))] = static_cast<int>(field(e, r, "sig"));
        } else if (name == "sched_process_exec") {
            Call c;
            c.pid = pid;
            c.name = "execve";
            c.start = at;
            c.end = at;
            c.finished = true;
            c.program = names_[pid];
            c.line = t_.lines;
            c.cpu = r->cpu;
            t_.calls.push_back(c);
        } else if (name == "sched_process_exit") {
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
        } else if (name == "sched_waking") {
            Wake w;
            w.at = at;
            w.pid = static_cast<int>(field(e, r, "pid"));
            w.by = pid;
            w.cpu = r->cpu;
            w.target_cpu = static_cast<int>(field(e, r, "target_cpu"));
            know(w.pid, string_field(e, r, "comm"));
            t_.wakes.push_back(w);
        } else if (name == "sched_switch") {
            Switch s;
            s.at = at;
            s.cpu = r->cpu;
            s.prev = static_cast<int>(field(e, r, "prev_pid"));
            s.next = static_cast<int>(field(e, r, "next_pid"));
            const long state = field(e, r, "prev_state");
            s.prev_state = (state & 0xff) == 0 ? 'R' : (state & 2) != 0 ? 'D' : 'S';
            t_.switches.push_back(s);
        }
    }

    Trace& t_;
    std::string& text_;
    std::map<int, std::string> names_;   // pid: the program it runs, as last seen
    std::map<int, std::size_t> open_;    // pid: its queue call under way
    std::map<int, int> codes_;           // pid: the status it asked to exit with
    std::map<int, int> signals_;         // pid: the last signal sent to it
    std::map<int, std::pair<long, long>> asked_;  // pid: the capacity and size its next open asks
};

}  // namespace

std::string read(const std::string& dir, const std::string& narration, Trace& t, std::string& text) {
    t = Trace();
    t.recorder = RecordedBy::kernel;
    t.bytes_read = false;
    t.attributes_read = false;
    text.clear();
    bool ok = false;
    const std::string machine = read_text(dir + "/machine", ok);
    if (!ok) return dir + ": not a saved kernel record (no machine file)";
    int long_size = 8;
    int page_size = 4096;
    {
        std::istringstream in(machine);
        std::string key;
        int v = 0;
        while (in >> key >> v) {
            if (key == "long") long_size = v;
            if (key == "page") page_size = v;
        }
    }
    tep_handle* tep = tep_alloc();
    if (tep == nullptr) return "cannot allocate an event parser";
    tep_set_long_size(tep, long_size);
    tep_set_page_size(tep, page_size);
    tep_set_file_bigendian(tep, TEP_LITTLE_ENDIAN);
    tep_set_local_bigendian(tep, tep_is_bigendian() != 0 ? TEP_BIG_ENDIAN : TEP_LITTLE_ENDIAN);
    std::string header = read_text(dir + "/header_page", ok);
    std::string why;
    if (!ok || tep_parse_header_page(tep, header.data(), header.size(), long_size) != 0) {
        why = dir + "/header_page: cannot be read";
    }
    for (const Event& e : kEvents) {
        if (!why.empty()) break;
        const std::string f = read_text(file_of(dir, e), ok);
        if (!ok || tep_parse_event(tep, f.data(), f.size(), e.system) != TEP_ERRNO__SUCCESS) {
            why = file_of(dir, e) + ": cannot be read";
        }
    }
    // The creating opens' attributes, where the probe was made.
    if (why.empty()) {
        const std::string f = read_text(dir + "/" + kAttrFormat, ok);
        t.attributes_read = ok && tep_parse_event(tep, f.data(), f.size(), "serveur_trace") == TEP_ERRNO__SUCCESS;
        tep_event* send = tep_find_event_by_name(tep, "syscalls", "sys_enter_mq_timedsend");
        t.bytes_read = send != nullptr && tep_find_field(send, "__u_msg_ptr_val") != nullptr;
    }
    std::vector<Raw> raws;
    kbuffer* kb = why.empty() ? tep_kbuffer(tep) : nullptr;
    if (why.empty() && kb == nullptr) why = "cannot allocate a ring buffer reader";
    // Every CPU has its statistics; those that saw the run, their buffers.
    constexpr int kMostCpus = 8192;
    for (int cpu = 0; cpu < kMostCpus && why.empty(); ++cpu) {
        const std::string stem = dir + "/cpu" + std::to_string(cpu);
        const std::string stats = read_text(stem + ".stats", ok);
        if (!ok) continue;
        t.lost += lost_in(stats);
        std::string pages = read_text(stem + ".raw", ok);
        if (!ok) continue;
        const long page = std::strtol(read_text(stem + ".page", ok).c_str(), nullptr, 10);
        if (!ok || page <= 0) {
            why = stem + ".page: cannot be read";
            break;
        }
        for (std::size_t off = 0; off + static_cast<std::size_t>(page) <= pages.size(); off += static_cast<std::size_t>(page)) {
            if (kbuffer_load_subbuffer(kb, pages.data() + off) != 0) {
                why = stem + ".raw: a sub-buffer cannot be read";
                break;
            }
            const int missed = kbuffer_missed_events(kb);
            if (missed != 0) t.lost += missed > 0 ? missed : 1;
            unsigned long long ts = 0;
            for (void* data = kbuffer_read_event(kb, &ts); data != nullptr; data = kbuffer_next_event(kb, &ts)) {
                Raw r;
                r.ts = ts;
                r.cpu = cpu;
                r.order = raws.size();
                const int size = kbuffer_event_size(kb);
                r.data.assign(static_cast<char*>(data), static_cast<char*>(data) + size);
                raws.push_back(std::move(r));
            }
        }
    }
    if (kb != nullptr) kbuffer_free(kb);
    // One order across the CPUs: the mono clock's.
    std::stable_sort(raws.begin(), raws.end(), [](const Raw& a, const Raw& b) { return a.ts < b.ts; });
    Decoder d(t, text);
    for (Raw& raw : raws) {
        if (!why.empty()) break;
        tep_record r {};
        r.ts = raw.ts;
        r.cpu = raw.cpu;
        r.size = static_cast<int>(raw.data.size());
        r.data = raw.data.data();
        tep_event* e = tep_find_event_by_record(tep, &r);
        if (e == nullptr) {
            t.unread.push_back(t.lines + 1);
            continue;
        }
        d.event(tep, e, &r);
    }
    d.finish(narration);
    tep_free(tep);
    return why;
}

#endif

}  // namespace kernel
}  // namespace trace
