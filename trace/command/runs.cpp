// The repeated runs of runs.h: each run made (sampled, or traced into a
// scratch directory and read off its model), judged, and the figures of
// those kept printed: the largest depths as a table, the waits, the times.
#include "command/runs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "command/scratch.h"
#include "command/session.h"
#include "command/tool.h"
#include "command/traced.h"
#include "model/events.h"
#include "model/model.h"
#include "record/kernel.h"

namespace trace {
namespace tool {

namespace {

// "6 %", or "0.3 %" where a whole number would hide a few runs.
std::string percent(long part, long whole) {
    char buf[32];
    const double p = whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    (void)std::snprintf(buf, sizeof buf, whole > 0 && part * 100 % whole == 0 ? "%.0f %%" : "%.1f %%", p);
    return buf;
}

// What the runs were and how they were watched.
void print_heading(const Options& o, long n, const std::string& recorder, const std::string& chosen) {
    const std::string on = o.setup.cpus.empty() ? "" : ", on CPUs " + cpus_text(o.setup.cpus) + " only";
    std::printf("serveur-trace: %ld %s runs of scenario %s: %s%s\n", n, o.traced ? "traced" : "untraced",
                scenario_name(o.setup.scenario), scenario_words(o.setup).c_str(), on.c_str());
    if (o.traced) {
        std::printf("(each %s, as a traced run;\n depths and waits read off each record)\n", recorder.c_str());
        if (!chosen.empty()) std::printf("auto took %s\n", chosen.c_str());
    } else {
        std::printf("(no tracer: the queue's depth sampled with mq_getattr and the programs' states\n"
                    " read from /proc/PID/syscall, all through each run, at the idle priority)\n");
    }
}

// How many runs reached each largest depth, as a table with bars.
void print_depths(const std::vector<Sampled>& runs, int capacity) {
    std::map<int, long> by_depth;
    for (const Sampled& s : runs) ++by_depth[s.largest];
    std::printf("\nlargest depth  runs\n");
    long most = 0;
    for (const auto& [d, k] : by_depth) most = std::max(most, k);
    // Up to the capacity, or the largest depth seen where it is not known.
    int rows = capacity;
    for (const Sampled& s : runs) rows = std::max(rows, s.largest);
    for (int d = 0; d <= rows; ++d) {
        const long k = by_depth.count(d) != 0 ? by_depth[d] : 0;
        const long bar = most > 0 ? (k * 50 + most - 1) / most : 0;
        std::printf("%13d  %4ld  %s\n", d, k, std::string(static_cast<std::size_t>(bar), '#').c_str());
    }
}

// The largest depths' median and range against the capacity, and how often
// each program waited.
void print_waits(const Options& o, const std::vector<Sampled>& runs, int capacity) {
    const long n = static_cast<long>(runs.size());
    long full = 0;
    long send = 0;
    long receive = 0;
    std::vector<int> largest;
    for (const Sampled& s : runs) {
        largest.push_back(s.largest);
        if (capacity > 0 && s.largest >= capacity) ++full;
        if (s.send_blocked) ++send;
        if (s.receive_blocked) ++receive;
    }
    std::sort(largest.begin(), largest.end());
    const std::size_t mid = runs.size() / 2;
    if (capacity > 0) {
        std::printf("\nlargest depth: median %d, from %d to %d; the queue was full (%d) in %ld of %ld runs (%s)\n",
                    largest[mid], largest.front(), largest.back(), capacity, full, n, percent(full, n).c_str());
    } else {
        std::printf("\nlargest depth: median %d, from %d to %d; the queue's capacity is not known: no record "
                    "shows it\n",
                    largest[mid], largest.front(), largest.back());
    }
    std::printf("Fervane %s blocked in a send (queue full) in %ld runs (%s)\n", o.traced ? "was" : "was seen",
                send, percent(send, n).c_str());
    std::printf("Tolvisse %s blocked in a receive (queue empty) in %ld runs (%s)\n",
                o.traced ? "was" : "was seen", receive, percent(receive, n).c_str());
}

// How long a run took and, untraced, how often the sampler looked.
void print_times(const Options& o, const std::vector<Sampled>& runs) {
    std::vector<double> ms;
    std::vector<long> samples;
    for (const Sampled& s : runs) {
        ms.push_back(s.ms);
        samples.push_back(s.samples);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(samples.begin(), samples.end());
    const std::size_t mid = runs.size() / 2;
    std::printf("a run took %.2f ms (median; from %.2f to %.2f)", ms[mid], ms.front(), ms.back());
    if (!o.traced) std::printf(", %ld samples (median)", samples[mid]);
    std::printf("\n");
    const long unseen = static_cast<long>(std::count(samples.begin(), samples.end(), 0L));
    if (!o.traced && unseen > 0) {
        std::printf("the sampler got no processor before the end of %ld runs: for those, only the looks\n"
                    "taken as each program started count\n",
                    unseen);
    }
    if (!o.traced) {
        std::printf("traced runs are slower at every queue call and fill the queue differently:\n"
                    "compare with serveur-trace --runs N --traced\n");
    }
}

// `recorder`: what recorded the traced runs, in words, and `chosen`, for
// auto, why.
void print_distribution(const Options& o, const std::vector<Sampled>& runs, int capacity,
                        const std::string& recorder, const std::string& chosen) {
    print_heading(o, static_cast<long>(runs.size()), recorder, chosen);
    if (runs.empty()) return;
    print_depths(runs, capacity);
    print_waits(o, runs, capacity);
    print_times(o, runs);
}

// What one of the runs gave, and why the runs stop after it ("": they go
// on) with the tool's status.
struct Turn {
    Sampled s;
    Outcome out;
    Narrated said;
    long lost = 0;        // events the kernel lost of the run
    std::string nothing;  // why a traced run shows nothing
    std::string stop;
    int status = 0;
};

// A traced run's figures, read off its model.
void read_off(const Model& m, Sampled& s) {
    s.largest = largest_depth(m).depth;
    for (const Interval& iv : m.intervals) {
        const Process* p = find_process(m, iv.pid);
        if (p == nullptr) continue;
        if (iv.state == State::blocked_send && p->role == Role::producer) s.send_blocked = true;
        if (iv.state == State::blocked_receive && p->role == Role::consumer) s.receive_blocked = true;
    }
    s.ms = static_cast<double>(m.finish - m.origin) / 1e6;
}

// One traced run, in a scratch directory of its own; false, with why in
// `r.stop`, when the runs stop at once: no scratch directory, or the
// recorder refused or its record could not be read. `capacity` is the
// queue's where the record shows it.
bool traced_turn(const Options& o, const Choice& c, kernel::Recorder& recorder, const std::string& strace,
                 Turn& r, int& capacity) {
    Scratch scratch;
    const char* env = std::getenv("TMPDIR");
    const std::string tmp = env != nullptr && *env != '\0' ? env : "/tmp";
    if (!scratch.make(tmp, "serveur-trace-runs")) {
        r.stop = "cannot make a scratch directory in " + tmp + ": " + std::strerror(errno) +
                 "; set TMPDIR to a directory you can write in";
        r.status = kRefused;
        return false;
    }
    Trace t;
    Model m;
    const std::string failed = trace_into(o, c, strace, scratch.path(), t, m, r.out, recorder);
    if (!failed.empty() && (r.out.ran || r.out.by_recorder)) {
        r.stop = failed;
        r.status = kRefused;
        return false;
    }
    if (failed.empty()) {
        r.lost = t.lost;
        if (t.lines == 0) r.nothing = c.kernel ? "the kernel recorded nothing of the run" : traced_nothing(scratch.path());
        r.said = narrated(files::read(scratch.file("run.out")));
        if (m.capacity_known) capacity = m.capacity;
        read_off(m, r.s);
    }
    return true;
}

// Why the runs stop after run `which` (with the status), or "" when it is
// kept among the figures.
void judge(const Options& o, const std::string& which, Turn& r) {
    if (!r.out.ran) {
        r.stop = no_namespaces(r.out.why);
        r.status = kRefused;
    } else if (trace::interrupted != 0) {
        r.stop = "interrupted in " + which;
        r.status = kInterrupted;
    } else if (!r.nothing.empty()) {
        r.stop = r.nothing;
        r.status = kRefused;
    } else if (r.out.cut_short) {
        r.stop = which + " was cut short by the time limit of " + std::to_string(o.setup.time_limit_s) + " s";
        r.status = 1;
    } else if (r.lost > 0) {
        r.stop = which + ": the kernel lost " + std::to_string(r.lost) + " events of it";
        r.status = 1;
    } else if (!strangers(o.setup.scenario, r.said).empty()) {
        r.stop = not_serveurs(o, r.said);
        r.status = kRefused;
    }
}

// The figures of the runs kept, then why the runs stopped early, if they
// did.
int report(const Options& o, const Choice& c, const std::vector<Sampled>& runs, int capacity,
           std::string stop, int status) {
    const std::string recorded = c.kernel ? "recorded by the kernel's tracepoints" : "under strace";
    const std::string chosen = o.recorder == "auto" ? std::string(c.kernel ? "the kernel" : "strace") + ": " + c.why : "";
    if (!runs.empty()) print_distribution(o, runs, capacity, recorded, chosen);
    if (!stop.empty()) {
        const std::string done = std::to_string(runs.size());
        if (status == 1 || status == kInterrupted) {
            stop += runs.empty() ? ": no run ended before it" : ": the figures above are of the " + done + " runs before it";
        }
        (void)std::fprintf(stderr, "serveur-trace: %s\n", stop.c_str());
    }
    return flushed(status);
}

}  // namespace

int repeated(const Options& o, const Choice& c, kernel::Recorder& recorder, const std::string& strace) {
    std::vector<Sampled> runs;
    // The queue's capacity: untraced, as the queue itself gave it to the
    // sampler; traced, as the records show it (0 while none does).
    int capacity = 0;
    Turn r;
    const std::string of = " of " + std::to_string(o.runs);
    for (long i = 0; i < o.runs && r.stop.empty(); ++i) {
        r = Turn();
        if (o.traced) {
            if (!traced_turn(o, c, recorder, strace, r, capacity)) break;
        } else {
            r.out = sampled_run(o.setup, r.s);
            r.said = r.s.said;
            if (r.s.capacity > 0) capacity = r.s.capacity;
        }
        judge(o, "run " + std::to_string(i + 1) + of, r);
        if (r.stop.empty()) runs.push_back(r.s);
    }
    // The runs done, the instance goes (its syscall events first) while the
    // figures are made; main's end waits for that.
    recorder.remove_meanwhile();
    return report(o, c, runs, capacity, r.stop, r.status);
}

}  // namespace tool
}  // namespace trace
