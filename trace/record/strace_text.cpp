// What the model reads of each call strace printed, out of its arguments:
// records and their priorities, programs, queues, the opens' flags and
// attributes, and the descriptors each call is on, copies or closes; and
// the calls a signal interrupted, joined with their restart or failed with
// EINTR. Uses the event list only.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/events.h"
#include "record/strace_reader.h"
#include "record/strace_text.h"

namespace trace {
namespace strace_text {

namespace {

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A number in an open's attributes: "{mq_flags=0, mq_maxmsg=10, ...}"
// with `key` "mq_maxmsg=", 0 when not shown.
long attribute_in(const std::string& attr, const char* key) {
    const std::size_t at = attr.find(key);
    if (at == std::string::npos) return 0;
    long v = 0;
    std::size_t i = at + std::char_traits<char>::length(key);
    while (i < attr.size() && attr[i] >= '0' && attr[i] <= '9' && v < 100000000) v = v * 10 + (attr[i++] - '0');
    return v;
}

// A descriptor as strace prints it ("3"), -1 where it is none.
int descriptor(const std::string& arg) {
    return all_digits(arg) && arg.size() < 10 ? std::stoi(arg) : -1;
}

bool has_flag(const std::string& flags, const std::string& flag) {
    std::size_t from = 0;
    while (from <= flags.size()) {
        const std::size_t bar = flags.find('|', from);
        const std::size_t to = bar == std::string::npos ? flags.size() : bar;
        if (flags.compare(from, to - from, flag) == 0) return true;
        from = to + 1;
    }
    return false;
}

// fcntl's command by its name as strace prints it, -1 for one that does not
// touch what the model follows.
int fcntl_command(const std::string& name) {
    if (name == "F_DUPFD") return F_DUPFD;
    if (name == "F_DUPFD_CLOEXEC") return F_DUPFD_CLOEXEC;
    if (name == "F_SETFD") return F_SETFD;
    return -1;
}

// The descriptor calls: each one's descriptor, the copy asked for, and
// whether it closes on exec; a clone's sharing of the descriptors.
void decode_descriptors(Call& c) {
    const std::size_t n = c.args.size();
    if (n == 0) return;
    if (c.name == "clone" || c.name == "clone3") {
        for (const std::string& a : c.args) c.shares_files = c.shares_files || a.find("CLONE_FILES") != std::string::npos;
        return;
    }
    c.fd = descriptor(c.args[0]);
    if ((c.name == "dup2" || c.name == "dup3") && n >= 2) c.new_fd = descriptor(c.args[1]);
    if (c.name == "dup3" && n >= 3) c.cloexec = has_flag(c.args[2], "O_CLOEXEC");
    if (c.name == "fcntl" && n >= 2) {
        c.fcntl_cmd = fcntl_command(c.args[1]);
        if (c.fcntl_cmd == F_DUPFD_CLOEXEC) c.cloexec = true;
        if (c.fcntl_cmd == F_SETFD && n >= 3) c.cloexec = has_flag(c.args[2], "FD_CLOEXEC");
    }
    if (c.name == "mq_getsetattr" && n >= 2 && c.args[1] != "NULL") {
        c.set_flags = c.args[1].find("O_NONBLOCK") != std::string::npos ? O_NONBLOCK : 0;
    }
}

}  // namespace

void decode(Call& c) {
    std::string bytes;
    bool cut = false;
    if (c.name != "mq_open" && c.name != "mq_unlink" && c.name != "execve") decode_descriptors(c);
    if ((c.name == "mq_timedsend" || c.name == "mq_timedreceive") && c.args.size() >= 2 &&
        unquote(c.args[1], bytes, cut)) {
        c.has_record = true;
        c.record = text_of(bytes);
        // The priority: a send's fourth argument, a receive's "[3]" where
        // the call asked for it.
        if (c.args.size() >= 4 && c.name == "mq_timedsend") c.priority = static_cast<unsigned>(attribute_in(c.args[3], ""));
        if (c.args.size() >= 4 && c.name == "mq_timedreceive" && c.args[3].size() > 2 && c.args[3][0] == '[') {
            c.priority = static_cast<unsigned>(attribute_in(c.args[3], "["));
        }
    } else if (c.name == "execve" && !c.args.empty() && unquote(c.args[0], bytes, cut)) {
        c.program = base_name(bytes);
        // A program that runs itself again names itself by its first
        // argument.
        if (bytes == "/proc/self/exe" && c.args.size() >= 2 && c.args[1].size() > 1 && c.args[1][0] == '[') {
            std::string first;
            const std::size_t past = skip_string(c.args[1], 1);
            if (past != std::string::npos && unquote(c.args[1].substr(1, past - 1), first, cut)) {
                c.program = base_name(first);
            }
        }
    } else if (c.name == "mq_open" && c.args.size() >= 2) {
        if (unquote(c.args[0], bytes, cut)) c.queue = text_of(bytes);
        c.nonblocking = has_flag(c.args[1], "O_NONBLOCK");
        if (!has_flag(c.args[1], "O_CREAT")) return;
        c.creates = true;
        c.exclusive = has_flag(c.args[1], "O_EXCL");
        if (c.args.size() >= 4) {
            c.capacity = static_cast<int>(attribute_in(c.args[3], "mq_maxmsg="));
            c.message_size = attribute_in(c.args[3], "mq_msgsize=");
        }
    } else if (c.name == "mq_unlink" && !c.args.empty() && unquote(c.args[0], bytes, cut)) {
        c.queue = text_of(bytes);
    }
}


namespace {

bool interrupted(const Call& c) { return c.error.compare(0, 8, "ERESTART") == 0; }

// Whether process `pid` was killed, as its end says.
bool killed(const Trace& t, int pid) {
    for (const Exit& e : t.exits) {
        if (e.pid == pid) return e.killed;
    }
    return false;
}

// The interrupted call failed with EINTR, as the program saw it; or, its
// process killed, never returned.
void failed_interrupted(const Trace& t, Call& c) {
    if (killed(t, c.pid)) {
        c.finished = false;
        c.failed = false;
        c.error.clear();
        c.error_text.clear();
        c.end = c.start;
        return;
    }
    c.error = "EINTR";
    c.error_text = "Interrupted system call";
    c.result = -1;
}

}  // namespace

void join_restarted(Trace& t) {
    std::map<int, std::size_t> pending;  // pid: its call a signal interrupted
    std::vector<Call> kept;
    kept.reserve(t.calls.size());
    for (const Call& c : t.calls) {
        const auto p = pending.find(c.pid);
        if (p != pending.end()) {
            Call& was = kept[p->second];
            pending.erase(p);
            if (was.name == c.name) {
                const std::int64_t start = was.start;
                const std::size_t line = was.line;
                was = c;
                was.resumed = c.start;
                was.start = start;
                was.line = line;
                if (interrupted(was)) pending[was.pid] = static_cast<std::size_t>(&was - kept.data());
                continue;
            }
            failed_interrupted(t, was);
        }
        kept.push_back(c);
        if (interrupted(c)) pending[c.pid] = kept.size() - 1;
    }
    for (const auto& [pid, k] : pending) failed_interrupted(t, kept[k]);
    t.calls = kept;
}

}  // namespace strace_text
}  // namespace trace
