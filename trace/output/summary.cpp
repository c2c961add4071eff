// summary.txt: the model of a run in words and figures: the run, the
// records, the failures, the depth, the waits and pauses, and what each
// recorder adds (the kernel's in summary_kernel.cpp). Uses the model only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "output/summary_parts.h"

namespace trace {

namespace summary_parts {

std::string format(const char* fmt, double v) {
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string ms(std::int64_t ns) { return format("%.3f ms", static_cast<double>(ns) / 1e6); }

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string us(std::int64_t ns) { return format("%.0f us", static_cast<double>(ns) / 1e3); }

std::string program_of(const Model& m, int pid) {
    const Process* p = find_process(m, pid);
    return p != nullptr && !p->program.empty() ? p->program : "process " + std::to_string(pid);
}

}  // namespace summary_parts

namespace {

using summary_parts::format;
using summary_parts::kernel_lines;
using summary_parts::ms;
using summary_parts::plural;

std::string ending(const Process& p) {
    if (!p.ended) return "still running when the trace ended";
    if (p.exit.killed) return "killed by " + p.exit.signal;
    return "exited " + std::to_string(p.exit.code);
}

std::string name_of(const Process& p) {
    return (p.program.empty() ? std::string("process") : p.program) + " pid " + std::to_string(p.pid);
}

bool shown(const Process& p) { return p.role != Role::other; }

// The depth over time: one column per slice of the run, '#' up to the
// largest depth reached in that slice.
std::string timeline(const Model& m) {
    constexpr int kColumns = 74;
    const std::int64_t span = std::max<std::int64_t>(m.finish - m.origin, 1);
    std::vector<int> top(kColumns, 0);
    int depth = 0;
    std::size_t next = 0;
    for (int col = 0; col < kColumns; ++col) {
        const std::int64_t to = m.origin + span * (col + 1) / kColumns;
        int high = depth;
        while (next < m.depth.size() && m.depth[next].at <= to) {
            depth = m.depth[next++].depth;
            high = std::max(high, depth);
        }
        top[static_cast<std::size_t>(col)] = high;
    }
    const int rows = std::max(m.capacity, *std::max_element(top.begin(), top.end()));
    std::string out = "queue depth over time (a column is " +
                      format("%.3f", static_cast<double>(span) / kColumns / 1e6) +
                      " ms; # = depth reached then)\n";
    for (int level = rows; level >= 1; --level) {
        out += format("%2.0f |", level);
        for (const int h : top) out += h >= level ? '#' : (level == m.capacity ? '.' : ' ');
        out += '\n';
    }
    out += "   +" + std::string(kColumns, '-') + "\n";
    const std::string right = format("%.1f ms", static_cast<double>(span) / 1e6);
    out += "   0" + std::string(static_cast<std::size_t>(kColumns) + 1 - right.size(), ' ') + right + "\n";
    return out;
}

// Lines longer than 80 columns go on under the labels' column, broken at
// blanks.
std::string wrapped(const std::string& text) {
    constexpr std::size_t kWidth = 80;
    constexpr std::size_t kIndent = 12;
    std::string out;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t nl = text.find('\n', from);
        std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        from = nl == std::string::npos ? text.size() : nl + 1;
        while (line.size() > kWidth) {
            // After a semicolon near the end of the line, else at a blank.
            constexpr std::size_t kNearEnd = 56;
            std::size_t cut = line.rfind("; ", kWidth - 1);
            if (cut != std::string::npos && cut >= kNearEnd) {
                ++cut;
            } else {
                cut = line.rfind(' ', kWidth);
            }
            if (cut == std::string::npos || cut <= kIndent) cut = line.find(' ', kWidth);
            if (cut == std::string::npos) break;
            out += line.substr(0, cut) + "\n";
            line = std::string(kIndent, ' ') + line.substr(cut + 1);
        }
        out += line + "\n";
    }
    return out;
}

struct Totals {
    std::size_t calls = 0;
    std::int64_t time = 0;
};

// A command's head: the command whole, its recorder, where it ran from.
std::string command_heading(const About& a) {
    std::string head = "serveur-trace: " + a.command + "\n";
    if (!a.recorder.empty()) head += wrapped("recorder    " + a.recorder + " (" + a.chosen + ")");
    return head + "programs    ran from " + a.programs + "\n";
}

// The summary's head: the scenario (or the command) and its recorder, the
// programs, the CPUs and what traced them.
std::string heading(const About& a) {
    // The programs' path stays whole; the rest keeps to 80 columns.
    std::string heading;
    if (!a.command.empty()) {
        heading = command_heading(a);
    } else {
        std::string first = "serveur-trace, " + a.scenario + ": " + a.how;
        if (!a.recorder.empty()) first += "; recorded by " + a.recorder + " (" + a.chosen + ")";
        heading = wrapped(first) + "programs    " + a.programs + " (" +
                  (a.own_programs ? a.version : "not serveur-trace's own: their version is not known") + ")\n";
    }
    if (!a.cpus.empty()) heading += "cpus        " + a.cpus + " only, for every program of the run\n";
    return heading + wrapped("traced by   " + a.strace + ", on " + a.kernel);
}

// How long the run took and how it ended, and how each program ended.
std::string run_lines(const Model& m, const About& a) {
    std::string s = "run         " + ms(m.finish - m.origin) + ", first start to last end; ";
    if (a.cut_short) {
        s += "cut short by the time limit of " + std::to_string(a.time_limit_s) +
             " s: every process of the run was killed\n";
    } else {
        s += "every program ended by itself\n";
    }
    std::string procs;
    for (const Process& p : m.processes) {
        if (!shown(p)) continue;
        procs += (procs.empty() ? "" : "; ") + name_of(p) + " " + ending(p);
    }
    return s + "processes   " +
           (!procs.empty() ? procs
            : m.lost > 0   ? std::string("not known: no program's start is in the record, which lost events")
                           : std::string("none of the programs ran")) +
           "\n";
}

// The records sent and received.
std::string records_line(const Model& m) {
    std::size_t sent = 0;
    std::size_t received = 0;
    for (const Record& r : m.records) {
        if (r.entered) ++sent;
        if (r.received) ++received;
    }
    if (m.lost > 0) {
        return "records     at least " + std::to_string(sent) + " sent, at least " +
               std::to_string(received + static_cast<std::size_t>(m.unpaired)) +
               " received; which record each receive took is not known: the record lost events\n";
    }
    std::string s = "records     " + std::to_string(sent) + " sent, " + std::to_string(received) + " received";
    if (m.unmatched > 0) s += ", " + std::to_string(m.unmatched) + " received that no traced call sent";
    return s + "\n";
}

// The failed queue calls by what failed and how, and apart those a whole
// run expects: the exclusive create of the program that comes second to the
// queue finds it made, and its next open takes it as it stands.
std::string failure_lines(const Trace& t, const Model& m) {
    std::map<std::string, std::size_t> failed;  // "Tolvisse's mq_timedsend EBADF (Bad file descriptor)": count
    std::map<std::string, std::size_t> expected;  // "Tolvisse": count
    std::size_t unexpected = 0;
    for (const std::size_t i : m.failures) {
        const Call& c = t.calls[i];
        const Process* p = find_process(m, c.pid);
        const std::string who = p != nullptr && !p->program.empty() ? p->program : "process " + std::to_string(c.pid);
        std::string what = c.error;
        if (!c.error_text.empty()) what += " (" + c.error_text + ")";
        if (expected_failure(m, i)) {
            std::string key = who;
            ++expected[key.append("'s exclusive ").append(c.name).append(" ").append(what)];
            continue;
        }
        ++unexpected;
        ++failed[(p != nullptr && !p->program.empty() ? p->program + "'s " : std::string()) + c.name + " " + what];
    }
    const auto times = [](std::size_t n) { return n > 1 ? ", " + std::to_string(n) + " times" : std::string(); };
    std::string s = "failed      " + plural(unexpected, "queue call", "queue calls");
    std::string sep = ": ";
    for (const auto& [what, n] : failed) {
        s += sep + what + times(n);
        sep = ", ";
    }
    s += "\n";
    for (const auto& [what, n] : expected) {
        s += "expected    " + what + times(n) +
             ": the queue was made first by the other program; the next open took it as it stands\n";
    }
    return s;
}

// The largest depth and when it was first reached, beside the capacity.
std::string depth_line(const Model& m) {
    const Step top = largest_depth(m);
    const std::string capacity =
        m.capacity_known ? "capacity " + std::to_string(m.capacity) +
                               (m.capacity_seen_full ? ", as a send asleep on the full queue shows" : "")
        : m.queue_made   ? "capacity not known: the record does not show what the open that created the queue asked"
                         : "capacity not known: no open in the record created the queue";
    if (m.lost > 0) return "depth       not known: the record lost events (" + capacity + ")\n";
    std::string s = "depth       largest " + std::to_string(top.depth) + " (" + capacity + ")";
    if (top.depth > 0) s += ", first reached at " + ms(top.at - m.origin);
    return s + "\n";
}

// Each program's blocked calls and their time, then its pauses.
std::string wait_lines(const Model& m) {
    std::map<int, std::pair<Totals, Totals>> waits;  // pid: sends, receives
    std::map<int, Totals> pauses;
    for (const Interval& iv : m.intervals) {
        Totals& to = iv.state == State::pausing       ? pauses[iv.pid]
                     : iv.state == State::blocked_send ? waits[iv.pid].first
                                                       : waits[iv.pid].second;
        ++to.calls;
        to.time += iv.to - iv.from;
    }
    std::string s;
    const char* head = "blocked     ";
    for (const Process& p : m.processes) {
        if (p.role != Role::producer && p.role != Role::consumer) continue;
        const bool sends = p.role == Role::producer;
        const Totals w = sends ? waits[p.pid].first : waits[p.pid].second;
        s += head + p.program + ": " +
             plural(w.calls, sends ? "send" : "receive", sends ? "sends" : "receives") + " waited on " +
             (sends ? "a full" : "an empty") + " queue, " + ms(w.time) + " in all\n";
        head = "            ";
    }
    head = "pauses      ";
    for (const Process& p : m.processes) {
        if (p.role != Role::producer && p.role != Role::consumer) continue;
        const Totals& z = pauses[p.pid];
        s += head + p.program + ": " + plural(z.calls, "pause", "pauses") + ", " + ms(z.time) + " in all";
        if (z.calls > 0) {
            s += format(", %.0f us on average", static_cast<double>(z.time) / 1e3 / static_cast<double>(z.calls));
        }
        s += "\n";
        head = "            ";
    }
    return s;
}

// The record that lay longest in the queue ("" where none was received).
std::string longest_line(const Model& m) {
    const Record* longest = nullptr;
    for (const Record& r : m.records) {
        if (r.received && (longest == nullptr ||
                           r.received_at - r.sent_at > longest->received_at - longest->sent_at)) {
            longest = &r;
        }
    }
    if (longest == nullptr) return "";
    return "longest     " + longest->text + " lay " + ms(longest->received_at - longest->sent_at) +
           " in the queue (in at " + ms(longest->sent_at - m.origin) + ", out at " +
           ms(longest->received_at - m.origin) + ")\n";
}

// strace's record: the times moved so that cause comes before effect.
std::string corrections_line(const Model& m) {
    return "corrections " + std::to_string(m.corrections) +
           " (times moved where strace's stamps put an effect before its cause: a record out "
           "before it was in" +
           (m.capacity_known ? ", or more than " + std::to_string(m.capacity) + " in the queue)\n" : ")\n");
}

// The lines of the trace it could not read ("" where it read them all).
std::string unread_line(const Trace& t) {
    if (t.unread.empty()) return "";
    return "unread      " + plural(t.unread.size(), "line", "lines") + " of the trace, from line " +
           std::to_string(t.unread.front()) + "\n";
}

// How the recorder sees the programs, and where the records' texts come
// from.
std::string note_line(const Trace& t, const Model& m) {
    if (m.kernel) {
        return t.bytes_read ? "note        the kernel records without stopping the programs, and the texts are the "
                              "records' own first bytes, matched in the queue's order (priority, then first in, "
                              "first out) and checked against what the programs told (run.out)\n"
                            : "note        the kernel records without stopping the programs, and shows no record's "
                              "bytes: the texts are the programs' own (run.out), matched in the queue's order "
                              "(priority, then first in, first out)\n";
    }
    return "note        strace stops each program at every queue call, which slows it: untraced "
           "runs fill the queue differently (serveur-trace --runs N)\n";
}

}  // namespace

std::string written(const std::string& output, bool kernel, const std::string& no_dat) {
    const std::string dat = no_dat.empty() ? "  run.dat      the same for trace-cmd report and KernelShark\n"
                                           : "  no run.dat:  " + no_dat + "\n";
    return "written: " + output + "/\n" +
           (kernel ? "  run.events   the kernel's record\n"
                     "  run.raw/     its ring buffers and event formats\n" +
                         dat
                   : "  run.strace   the raw trace\n") +
           "  run.out      what the programs printed\n"
           "  run.json     the trace for trace viewers (Perfetto UI, DevTools, speedscope)\n"
           "  run.svg      the picture\n"
           "  summary.txt  the summary above\n";
}

std::string summary(const Trace& t, const Model& m, const About& a) {
    std::string s = run_lines(m, a) + records_line(m) + failure_lines(t, m) + depth_line(m) + wait_lines(m) +
                    longest_line(m);
    s += m.kernel ? kernel_lines(t, m) : corrections_line(m);
    s += unread_line(t) + note_line(t, m);
    // With events lost, the depth is not known: no picture of it.
    return heading(a) + wrapped(s) + "\n" +
           (m.lost > 0 ? std::string("queue depth over time: not known, the record lost events\n") : timeline(m));
}

}  // namespace trace
