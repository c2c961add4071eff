// summary.txt: the model of a run in words and figures: the run, the
// records, the failures, the depth, the waits and pauses, and what each
// recorder adds (the kernel's in summary_kernel.cpp); for a run of other
// programs or of more queues, by queue and by process (summary_queues.cpp).
// Uses the model only.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "output/summary_parts.h"

namespace trace {

namespace {

using summary_parts::format;
using summary_parts::kernel_lines;
using summary_parts::ms;
using summary_parts::plural;
using summary_parts::wrapped;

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
    return summary_parts::depth_picture(m, m.depth, m.capacity, "queue depth over time");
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
std::string run_lines(const Trace& t, const Model& m, const About& a, bool every) {
    std::string s = "run         " + ms(m.finish - m.origin) + ", first start to last end; ";
    if (a.cut_short) {
        s += "cut short by the time limit of " + std::to_string(a.time_limit_s) +
             " s: every process of the run was killed\n";
    } else {
        s += "every program ended by itself\n";
    }
    const std::set<int> taking_part = summary_parts::taking_part(t, m);
    std::string procs;
    for (const Process& p : m.processes) {
        if (every ? taking_part.count(p.pid) == 0 : !shown(p)) continue;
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
    std::size_t unexpected = 0;
    for (const std::size_t i : m.failures) {
        const Call& c = t.calls[i];
        const Process* p = find_process(m, c.pid);
        const std::string what = summary_parts::error_of(c);
        if (expected_failure(m, i)) continue;
        ++unexpected;
        ++failed[(p != nullptr && !p->program.empty() ? p->program + "'s " : std::string()) + c.name + " " + what];
    }
    std::string s = "failed      " + plural(unexpected, "queue call", "queue calls");
    std::string sep = ": ";
    for (const auto& [what, n] : failed) {
        s += sep + what + summary_parts::times(n);
        sep = ", ";
    }
    return s + "\n" + summary_parts::expected_lines(t, m);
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
    return "longest     " + summary_parts::text_shown(longest->text, false) + " lay " + ms(longest->received_at - longest->sent_at) +
           " in the queue (in at " + ms(longest->sent_at - m.origin) + ", out at " +
           ms(longest->received_at - m.origin) + ")\n";
}

// strace's record: the times moved so that cause comes before effect.
std::string corrections_line(const Model& m, bool every) {
    return "corrections " + std::to_string(m.corrections) +
           " (times moved where strace's stamps put an effect before its cause: a record out "
           "before it was in" +
           (every              ? std::string(", or more in a queue than its capacity)\n")
            : m.capacity_known ? ", or more than " + std::to_string(m.capacity) + " in the queue)\n"
                               : std::string(")\n"));
}

// The lines of the trace it could not read ("" where it read them all).
std::string unread_line(const Trace& t) {
    if (t.unread.empty()) return "";
    return "unread      " + plural(t.unread.size(), "line", "lines") + " of the trace, from line " +
           std::to_string(t.unread.front()) + "\n";
}

// How the recorder sees the programs, and where the records' texts come
// from.
std::string note_line(const Trace& t, const Model& m, bool every) {
    if (m.kernel && every) {
        return t.bytes_read ? "note        the kernel records without stopping the programs, and the texts are the "
                              "records' own first bytes, matched in each queue's order (priority, then first in, "
                              "first out)\n"
                            : "note        the kernel records without stopping the programs, and shows no record's "
                              "bytes: each record is named by its queue and its order there, matched in each "
                              "queue's order (priority, then first in, first out)\n";
    }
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

// A run of any programs on any queues: the queues, the records of all of
// them, the failures by process, a line per queue and per process, and
// each queue's depth over time.
std::string any_summary(const Trace& t, const Model& m, const About& a) {
    std::string s = run_lines(t, m, a, true) + summary_parts::queue_lines(t, m) + records_line(m) +
                    summary_parts::process_failure_lines(t, m) + summary_parts::each_queue_lines(t, m) +
                    summary_parts::each_process_lines(t, m);
    s += m.kernel ? kernel_lines(t, m, false) : corrections_line(m, true);
    s += unread_line(t) + note_line(t, m, true);
    return heading(a) + wrapped(s) + "\n" + summary_parts::queue_pictures(m);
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
    if (!summary_parts::one_exchange_queue(t, m)) return any_summary(t, m, a);
    std::string s = run_lines(t, m, a, false) + records_line(m) + failure_lines(t, m) + depth_line(m) +
                    wait_lines(m) + longest_line(m);
    s += m.kernel ? kernel_lines(t, m) : corrections_line(m, false);
    s += unread_line(t) + note_line(t, m, false);
    // With events lost, the depth is not known: no picture of it.
    return heading(a) + wrapped(s) + "\n" +
           (m.lost > 0 ? std::string("queue depth over time: not known, the record lost events\n") : timeline(m));
}

}  // namespace trace
