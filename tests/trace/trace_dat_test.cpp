// run.dat, the kernel's record in trace-cmd's file, read by trace-cmd
// itself: made from each scenario's kept record the way the tool makes it,
// and by the tool from a live run, `trace-cmd report` gives the same events
// as run.events, at the same times to the nanosecond, from the same pids on
// the same CPUs, each run pid under its program's name; the run leaves the
// machine's tracing state as it was; without trace-cmd the run goes on and
// says why there is no run.dat. Where trace-cmd is not installed these
// skip, saying so (they fail under CI=true).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ios>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/files.h"
#include "base/programs.h"
#include "command/trace_dat.h"
#include "isolation.h"
#include "kernel_tool_run.h"
#include "model/events.h"
#include "record/kernel.h"
#include "sandbox.h"

using namespace sandbox;
using namespace kernel_tool_run;

namespace {

// Skips where `program` is not along PATH, naming its Debian package; fails
// instead under CI=true, where .ci/run installs it.
#define SKIP_UNLESS_INSTALLED(program, package)                                                     \
    do {                                                                                            \
        if (trace::on_path(program).empty()) {                                                      \
            if (isolation::required()) FAIL() << (program) << " must be installed here (CI=true)"; \
            GTEST_SKIP() << (program) << " is not installed (Debian package " << (package) << ")"; \
        }                                                                                           \
    } while (false)
#define SKIP_UNLESS_ON_PATH(program) SKIP_UNLESS_INSTALLED(program, program)

// One event as both readings give it.
struct Seen {
    long long at;
    int cpu;
    int pid;
    std::string event;
    bool operator<(const Seen& o) const { return std::tie(at, cpu, pid, event) < std::tie(o.at, o.cpu, o.pid, o.event); }
    bool operator==(const Seen& o) const { return std::tie(at, cpu, pid, event) == std::tie(o.at, o.cpu, o.pid, o.event); }
};

void PrintTo(const Seen& s, std::ostream* os) { *os << s.at << " cpu " << s.cpu << " pid " << s.pid << " " << s.event; }

// run.events: "23853727260224 1 6324 serveur-trace sched_switch: ..."
std::vector<Seen> from_events(const std::string& text) {
    std::vector<Seen> seen;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        Seen s{};
        std::string program;
        if (!(words >> s.at >> s.cpu >> s.pid >> program >> s.event)) ADD_FAILURE() << line;
        if (!s.event.empty() && s.event.back() == ':') s.event.pop_back();
        seen.push_back(s);
    }
    std::sort(seen.begin(), seen.end());
    return seen;
}

// `trace-cmd report -t`: "   Fervane-6345  [000] 23853.732500838: sched_process_exec: ..."
// (3.1), with the latency flags before the time from 3.3 on ("[000] d..2.
// 23853..."); the names it gives each pid go into `names`.
// Whether `word` is a time as the report prints it ("23853.732500838:"),
// into `ns`.
bool report_time(const std::string& word, long long& ns) {
    const std::size_t dot = word.find('.');
    if (dot == std::string::npos || dot == 0 || word.size() != dot + 11 || word.back() != ':') return false;
    const std::string secs = word.substr(0, dot);
    const std::string part = word.substr(dot + 1, 9);
    const auto digits = [](const std::string& d) {
        return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(secs) || !digits(part)) return false;
    ns = std::stoll(secs) * 1000000000LL + std::stoll(part);
    return true;
}

// One line of the report into its event and the name it gives the pid;
// false for a line of no event.
bool report_line(const std::string& line, Seen& s, std::string& name) {
    const std::size_t open = line.find(" [");
    const std::size_t close = open == std::string::npos ? open : line.find(']', open);
    if (close == std::string::npos) return false;
    std::string head = line.substr(0, open);
    head.erase(0, head.find_first_not_of(' '));
    head.erase(head.find_last_not_of(' ') + 1);
    const std::size_t dash = head.rfind('-');
    const std::string cpu = line.substr(open + 2, close - open - 2);
    if (dash == std::string::npos || dash + 1 == head.size() || cpu.empty() ||
        head.find_first_not_of("0123456789", dash + 1) != std::string::npos ||
        cpu.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    name = head.substr(0, dash);
    s.pid = std::stoi(head.substr(dash + 1));
    s.cpu = std::stoi(cpu);
    std::istringstream rest(line.substr(close + 1));
    std::string word;
    if (!(rest >> word)) return false;
    if (!report_time(word, s.at) && !(rest >> word && report_time(word, s.at))) return false;
    if (!(rest >> s.event) || s.event.back() != ':') return false;
    s.event.pop_back();
    return true;
}

// `trace-cmd report -t`: "   Fervane-6345  [000] 23853.732500838: sched_process_exec: ..."
// (3.1), with the latency flags before the time from 3.3 on ("[000] d..2.
// 23853..."); the names it gives each pid go into `names`.
std::vector<Seen> from_report(const std::string& text, std::map<int, std::vector<std::string>>& names) {
    std::vector<Seen> seen;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Seen s{};
        std::string name;
        if (!report_line(line, s, name)) continue;
        std::vector<std::string>& known = names[s.pid];
        if (std::find(known.begin(), known.end(), name) == known.end()) known.push_back(name);
        seen.push_back(s);
    }
    std::sort(seen.begin(), seen.end());
    return seen;
}

// What `trace-cmd report` reads in `dat` is what run.events says, event for
// event, and each pid that run.events names has that name alone there.
void expect_read_as(const std::string& dat, const std::string& events) {
    std::string report;
    ASSERT_EQ(trace::run_in(".", {trace::on_path("trace-cmd"), "report", "-t", dat}, report), 0) << report;
    std::map<int, std::vector<std::string>> names;
    const std::vector<Seen> read = from_report(report, names);
    const std::vector<Seen> expected = from_events(events);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(read, expected);
    std::istringstream cmdlines(trace::tool::cmdlines(events));
    int pid = 0;
    std::string name;
    while (cmdlines >> pid >> name) EXPECT_EQ(names[pid], std::vector<std::string>{name}) << pid;
}

std::string temp_dir() {
    std::string pattern = "/tmp/trace-dat.XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// The kept record `name` made into `dir`/run.dat as the tool makes it, in a
// mount namespace of its own (where trace-cmd's libtracefs may mount the
// tracing file system); its run.events into `events`.
Outcome kept_made_into(const std::string& name, const std::string& dir, std::string& events) {
    const std::string raw = std::string(SERVEUR_TRACES) + "/" + name;
    trace::Trace t;
    const std::string unread = trace::kernel::read(raw, trace::files::read(raw + "/run.out"), t, events);
    EXPECT_EQ(unread, "");
    return isolate([&] {
        const std::string why = trace::tool::write_trace_dat(raw, events, dir + "/run.dat");
        (void)std::fputs(why.c_str(), stdout);
        return why.empty() ? 0 : 1;
    });
}

class KeptRecord : public testing::TestWithParam<const char*> {};

// Each kept record made into run.dat, read back by trace-cmd.
TEST_P(KeptRecord, ReadsInTraceCmdAsInRunEvents) {
    SKIP_UNLESS_ON_PATH("trace-cmd");
    const std::string dir = temp_dir();
    ASSERT_NE(dir, "");
    std::string events;
    const Outcome made = kept_made_into(GetParam(), dir, events);
    SKIP_UNLESS_RAN(made);
    ASSERT_TRUE(made.exited_with(0)) << made.out << made.err;
    // Nothing but run.dat is left beside it.
    std::vector<std::string> left;
    ASSERT_TRUE(trace::files::names(dir, left));
    EXPECT_EQ(left, std::vector<std::string>{"run.dat"});
    expect_read_as(dir + "/run.dat", events);
    trace::files::remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KeptRecord,
                         testing::Values("kernel-7.3-launcher", "kernel-7.3-producer-first", "kernel-7.3-consumer-first",
                                         "kernel-7.3-producer-first-attributes"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

// The tracing instances there, but this tool's own (other tests' runs come
// and go meanwhile).
std::vector<std::string> other_instances() {
    std::vector<std::string> all;
    (void)trace::files::names(tracefs() + "/instances", all);
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const std::string& n) { return n.rfind("serveur-trace-", 0) == 0; }),
              all.end());
    std::sort(all.begin(), all.end());
    return all;
}

// The machine's tracing state a run that writes run.dat could change: the
// top level's settings, every event's enable there, the other instances.
std::map<std::string, std::string> tracing_state() {
    std::map<std::string, std::string> s = top_level_state();
    s["events/enable"] = trace::files::read(tracefs() + "/events/enable");
    for (const std::string& i : other_instances()) s["instances/" + i] = "";
    s["mounts"] = trace::files::read("/proc/self/mounts");
    return s;
}

TEST(TraceDat, ALiveRunReadsInTraceCmdAsInRunEventsAndLeavesTheTracingStateAsItWas) {
    SKIP_UNLESS_KERNEL_RECORDS();
    SKIP_UNLESS_ON_PATH("trace-cmd");
    const std::map<std::string, std::string> before = tracing_state();
    ASSERT_NE(before.at("tracing_on"), "");
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "producer-first"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\n  run.dat      the same for trace-cmd report and KernelShark\n"), std::string::npos)
        << r.out;
    expect_read_as(r.output + "/run.dat", trace::files::read(r.output + "/run.events"));
    EXPECT_EQ(tracing_state(), before);
    remove_tree(r.dir);
}

// What stands for trace-cmd along PATH, beside gnuplot alone, and what the
// list of what was written then says in place of run.dat.
struct NoDat {
    const char* name;
    const char* trace_cmd;  // the script of a trace-cmd, "" for none
    const char* line;
};

void PrintTo(const NoDat& c, std::ostream* os) { *os << c.name; }

class WithoutRunDat : public testing::TestWithParam<NoDat> {};

// Without a trace-cmd, or with one that fails (here once it has begun
// run.dat), the run is whole but for run.dat, of which nothing is left, and
// says why in its list of what it wrote.
TEST_P(WithoutRunDat, TheRunGoesOnAndSaysWhy) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const NoDat& c = GetParam();
    const std::string gnuplot = trace::on_path("gnuplot");
    ASSERT_NE(gnuplot, "");
    const ToolRun r = run_tool({"--recorder", "kernel", "--scenario", "producer-first"}, true,
                               [gnuplot, &c](const std::string& dir, Spawn& s) {
                                   const std::string bin = dir + "/bin";
                                   ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
                                   ASSERT_EQ(symlink(gnuplot.c_str(), (bin + "/gnuplot").c_str()), 0);
                                   if (*c.trace_cmd != '\0') {
                                       ASSERT_TRUE(trace::files::write_new(bin + "/trace-cmd", c.trace_cmd));
                                       ASSERT_EQ(chmod((bin + "/trace-cmd").c_str(), 0755), 0);
                                   }
                                   const std::function<void()> was = s.before;
                                   s.before = [was, bin] {
                                       if (was) was();
                                       setenv("PATH", bin.c_str(), 1);
                                   };
                               });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, trace::files::read(r.output + "/summary.txt") + "\nwritten: " + r.output +
                         "/\n"
                         "  run.events   the kernel's record\n"
                         "  run.raw/     its ring buffers and event formats\n"
                         "  no run.dat:  " + c.line + "\n"
                         "  run.out      what the programs printed\n"
                         "  run.json     the trace for trace viewers (Perfetto UI, DevTools, speedscope)\n"
                         "  run.svg      the picture\n"
                         "  summary.txt  the summary above\n");
    EXPECT_EQ(names_in(r.output),
              (std::vector<std::string>{"run.events", "run.json", "run.out", "run.raw", "run.svg", "summary.txt"}));
    remove_tree(r.dir);
}

INSTANTIATE_TEST_SUITE_P(
    TraceCmd, WithoutRunDat,
    testing::Values(NoDat{"missing", "", "trace-cmd is not installed"},
                    NoDat{"failing",
                          "#!/bin/sh\n"
                          "# The header made, then part of run.dat, and a failure.\n"
                          "for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                          "echo part >\"$out\"\n"
                          "[ \"$2\" = -c ] && exit 0\n"
                          "echo 'cannot restore' >&2\n"
                          "exit 3\n",
                          "trace-cmd restore ended with status 3: cannot restore"}),
    [](const testing::TestParamInfo<NoDat>& i) { return std::string(i.param.name); });

// The pixels of a PPM picture (P6, 8 bits) whose colour is strong: the
// greatest of red, green and blue exceeds the least by more than 80, as
// KernelShark's task colours do and its greys, black and white do not.
long strong_pixels(const std::string& ppm) {
    std::istringstream in(ppm);
    std::string magic;
    int width = 0;
    int height = 0;
    int depth = 0;
    if (!(in >> magic >> width >> height >> depth) || magic != "P6" || (depth != 255 && depth != 65535)) return -1;
    in.get();
    // Samples of two bytes (xwdtopnm's for a screen of 24 bits) are read by
    // their high byte.
    const std::size_t bytes = depth == 255 ? 1 : 2;
    long strong = 0;
    for (long i = 0; i < static_cast<long>(width) * height; ++i) {
        unsigned char sample[6];
        if (!in.read(reinterpret_cast<char*>(sample), static_cast<std::streamsize>(3 * bytes))) return -1;
        const int r = sample[0];
        const int g = sample[bytes];
        const int b = sample[2 * bytes];
        strong += std::max({r, g, b}) - std::min({r, g, b}) > 80 ? 1 : 0;
    }
    return strong;
}

// KernelShark, under Xvfb, opened on `dat` with plots of the tasks named
// `tasks`, its HOME a new `home` (nobody's where this is root): its
// session as it wrote it on quitting, and the screen, kept in `shot`.ppm
// and `shot`.png.
nlohmann::json kernelshark_on(const std::string& dat, const std::string& home, const std::string& tasks,
                              const std::string& shot) {
    EXPECT_EQ(mkdir(home.c_str(), 0755), 0) << home;
    if (geteuid() == 0) {
        EXPECT_EQ(chown(home.c_str(), 65534, 65534), 0) << home;
    }
    std::string log;
    const int status = trace::run_in(".", {trace::on_path("xvfb-run"), "-a", "-s", "-ac -screen 0 1280x1000x24", "sh",
                                           SERVEUR_KERNELSHARK_SHOT, dat, home, tasks, shot},
                                     log);
    EXPECT_EQ(status, 0) << log;
    const std::string session = trace::files::read(home + "/.cache/kernelshark/lastsession.json");
    return nlohmann::json::parse(session.empty() ? "null" : session);
}

// KernelShark opens run.dat of a kept producer-first run: asked for the
// plots of Fervane and Tolvisse by name, it finds their pids (its session
// says so), over the whole run's time, on the file given; and it draws
// them, where asked for a task that is not in the run it draws none. The
// screens are kept in the build's tests/kernelshark/.
TEST(KernelShark, ListsAndDrawsTheRunsTasks) {
    SKIP_UNLESS_ON_PATH("trace-cmd");
    SKIP_UNLESS_ON_PATH("kernelshark");
    SKIP_UNLESS_INSTALLED("xvfb-run", "xvfb");
    SKIP_UNLESS_INSTALLED("xdotool", "xdotool");
    SKIP_UNLESS_INSTALLED("xwd", "x11-apps");
    SKIP_UNLESS_INSTALLED("xwdtopnm", "netpbm");
    if (geteuid() == 0) {
        SKIP_UNLESS_INSTALLED("setpriv", "util-linux");
    }
    const std::string dir = temp_dir();
    ASSERT_NE(dir, "");
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string events;
    const Outcome made = kept_made_into("kernel-7.3-producer-first", dir, events);
    SKIP_UNLESS_RAN(made);
    ASSERT_TRUE(made.exited_with(0)) << made.out << made.err;
    const std::string dat = dir + "/run.dat";
    // For nobody too, whatever the umask.
    ASSERT_EQ(chmod(dat.c_str(), 0644), 0);
    std::map<std::string, int> pids;
    std::istringstream names(trace::tool::cmdlines(events));
    int pid = 0;
    std::string name;
    while (names >> pid >> name) pids[name] = pid;
    const std::vector<Seen> seen = from_events(events);
    ASSERT_FALSE(seen.empty());

    const std::string shots = SERVEUR_KERNELSHARK_SHOTS;
    const nlohmann::json asked = kernelshark_on(dat, dir + "/tasks", "Fervane,Tolvisse", shots + "/tasks");
    ASSERT_TRUE(asked.is_object());
    const nlohmann::json& stream = asked.at("data streams").at(0);
    EXPECT_EQ(stream.at("data").at("file"), dat);
    std::vector<int> plots = stream.at("TaskPlots").get<std::vector<int>>();
    std::sort(plots.begin(), plots.end());
    EXPECT_EQ(plots, (std::vector<int>{pids.at("Fervane"), pids.at("Tolvisse")}));
    const nlohmann::json& range = asked.at("Model").at("range");
    EXPECT_LE(range.at(0).get<long long>(), seen.front().at);
    EXPECT_GE(range.at(1).get<long long>(), seen.back().at);
    const nlohmann::json none = kernelshark_on(dat, dir + "/none", "NoSuchTask", shots + "/none");
    ASSERT_TRUE(none.is_object());
    EXPECT_EQ(none.at("data streams").at(0).at("TaskPlots"), nlohmann::json::array());

    const long drawn = strong_pixels(trace::files::read(shots + "/tasks.ppm"));
    const long blank = strong_pixels(trace::files::read(shots + "/none.ppm"));
    ASSERT_GE(blank, 0);
    EXPECT_GT(drawn, blank + 100) << "the tasks' plots drawn in " << drawn - blank << " pixels of colour";
    trace::files::remove_tree(dir);
}

}  // namespace
