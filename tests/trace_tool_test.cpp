// serveur-trace end to end: each scenario traced for real, its outputs read
// back (the trace file parsed, the picture drawn by a real renderer), the
// untraced repetitions, and every refusal with its message and exit status.
// The tool makes its own namespaces; it runs inside the sandbox all the
// same, so that nothing it starts outlives the test.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <linux/capability.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ios>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "isolation.h"
#include "sandbox.h"
#include "command/session.h"

#ifndef SERVEUR_VERSION
#error "SERVEUR_VERSION must give the version"
#endif
#ifndef SERVEUR_RSVG_CONVERT
#error "SERVEUR_RSVG_CONVERT must name rsvg-convert (or be empty)"
#endif

using namespace sandbox;
using nlohmann::json;

namespace {

constexpr const char* kVersion = SERVEUR_VERSION;

const char kUsage[] =
    "usage: serveur-trace [--scenario launcher|producer-first|consumer-first] [--delay MS]\n"
    "                     [--programs DIR] [--output DIR] [--time-limit S] [--cpus LIST]\n"
    "                     [--recorder kernel|strace|auto] [--runs N [--traced]]\n";
const char* const kOutputs[] = {"run.json", "run.out", "run.strace", "run.svg", "summary.txt"};

std::string tool() { return programs_dir() + "/serveur-trace"; }

bool link_to(const std::string& target, const std::string& link) {
    return symlink(target.c_str(), link.c_str()) == 0;
}

bool write_proc(const char* path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return f.good();
}

// A copy of program `from` at `to`, executable by anyone.
bool copy_executable(const std::string& from, const std::string& to) {
    const std::string bytes = read_all(from);
    return !bytes.empty() && write_proc(to.c_str(), bytes) && chmod(to.c_str(), 0755) == 0;
}

// What a run of the tool left: its status, streams, and the files in the
// directory it ran in.
struct ToolRun {
    bool ran = false;
    std::string why;
    int code = -1;
    std::string out;
    std::string err;
    std::string dir;                            // where it ran
    std::vector<std::string> before;            // the directory's names before the run
    std::vector<std::string> after;             // and after
    std::map<std::string, std::string> files;   // output/NAME: content
    std::vector<std::string> written;           // the names in the output
    bool namespaces_here = false;               // a plain unshare got them where the tool ran
};

// Prepares the run's directory: may add arguments and set the child up, even
// start it in another directory (the child's cwd), which is then the run's.
using Prepare = std::function<bool(const std::string& dir, std::vector<std::string>& args, Spawn& s)>;

// Done while the tool runs, given its pid (not collected) and the run's
// directory; returns when it likes.
using During = std::function<void(pid_t tool, const std::string& dir)>;

// Runs the tool in a private directory inside the sandbox, with `args`
// (after `prepare`), and reads back the output directory `output`.
ToolRun run_tool(std::vector<std::string> args, const std::string& output = "out",
                 const Prepare& prepare = nullptr, const During& during = nullptr) {
    const auto r = isolate([&] {
        const std::string scratch = private_dir();
        if (scratch.empty()) return 90;
        const std::string dir = scratch + "/work";
        if (mkdir(dir.c_str(), 0755) == -1) return 91;
        Spawn s;
        s.path = tool();
        s.cwd = dir;
        if (prepare && !prepare(dir, args, s)) return 92;
        // LeakSanitizer cannot work in a traced process (sanitizer builds).
        s.before = [inner = s.before] {
            const char* asan = std::getenv("ASAN_OPTIONS");
            if (asan != nullptr) setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
            if (inner) inner();
        };
        s.args = args;
        // Whether namespaces such as the tool's can be made here at all, by
        // a plain unshare in a child: where they can, the tool's refusal of
        // them is its own fault, not the machine's.
        const pid_t probe = fork();
        if (probe == 0) _exit(unshare(CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS) == 0 ? 0 : 1);
        const bool namespaces_here = probe > 0 && exit_code(wait_for(probe)) == 0;
        // (The run's directory is where the child starts, which `prepare`
        // may have moved.)
        const std::string here = s.cwd;
        const std::vector<std::string> before = names_in(here);
        const Capture out, err;
        s.out = out.fd();
        s.err = err.fd();
        const pid_t pid = spawn(s);
        if (during && pid > 0) during(pid, here);
        const int st = wait_for(pid);
        json j = {{"code", exit_code(st)}, {"out", out.text()}, {"err", err.text()}, {"dir", here},
                  {"before", before}, {"after", names_in(here)}, {"namespaces_here", namespaces_here}};
        std::string where = output;
        if (!output.empty() && output[0] != '/') where = here + "/" + output;
        j["written"] = names_in(where);
        for (const std::string& n : names_in(where)) {
            std::string file = where;
            file.append("/").append(n);
            j["files"][n] = read_all(file);
        }
        (void)std::fputs(j.dump(-1, ' ', false, json::error_handler_t::replace).c_str(), stdout);
        return 0;
    });
    ToolRun t;
    t.ran = r.ran;
    t.why = r.why;
    if (!r.ran) return t;
    EXPECT_TRUE(r.exited_with(0)) << r.status << "\n" << r.err;
    const json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "no report from the sandbox: " << r.out << r.err;
        return t;
    }
    t.code = j.at("code");
    t.out = j.at("out");
    t.err = j.at("err");
    t.dir = j.at("dir");
    t.before = j.at("before").get<std::vector<std::string>>();
    t.after = j.at("after").get<std::vector<std::string>>();
    t.written = j.at("written").get<std::vector<std::string>>();
    t.namespaces_here = j.at("namespaces_here");
    if (j.contains("files")) t.files = j.at("files").get<std::map<std::string, std::string>>();
    return t;
}

// Rendered by a real renderer, a picture is more than a blank page. Counts,
// into count, the pixels of each colour of the lanes and of the depth line.
// Returns "" or what is wrong.
std::string rendered_colours(const std::string& svg, const std::string& name, std::map<std::string, long>& count) {
    const std::string renderer = SERVEUR_RSVG_CONVERT;
    const std::string to_pnm = SERVEUR_PNGTOPNM;
    if (renderer.empty()) return "rsvg-convert not found (Debian package librsvg2-bin)";
    if (to_pnm.empty()) return "pngtopnm not found (Debian package netpbm)";
    const std::string base = std::string(SERVEUR_PICTURES) + "/" + name;
    {
        std::ofstream f(base + ".svg", std::ios::binary);
        f << svg;
    }
    Spawn render;
    render.path = renderer;
    render.args = {"-w", "1000", "-b", "white", base + ".svg", "-o", base + ".png"};
    if (exit_code(wait_for(spawn(render))) != 0) return "rsvg-convert refused the picture " + base + ".svg";
    const int ppm = open((base + ".ppm").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (ppm < 0) return "cannot write " + base + ".ppm";
    Spawn convert;
    convert.path = to_pnm;
    convert.args = {base + ".png"};
    convert.out = ppm;
    const int converted = exit_code(wait_for(spawn(convert)));
    close(ppm);
    if (converted != 0) return "pngtopnm could not read " + base + ".png";
    std::ifstream in(base + ".ppm", std::ios::binary);
    std::string magic;
    int w = 0;
    int h = 0;
    int max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    if (magic != "P6" || w != 1000 || h <= 0 || max != 255) return "not a picture: " + magic;
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
    long inked = 0;
    const std::map<std::string, std::array<int, 3>> palette = {
        {"running", {0xc8, 0xc8, 0xc8}}, {"blocked in send", {0xd6, 0x27, 0x28}},
        {"blocked in receive", {0x1f, 0x77, 0xb4}}, {"pausing", {0xf2, 0xb1, 0x34}},
        {"depth", {0x2a, 0x9d, 0x3f}}};
    for (std::size_t i = 0; i + 2 < px.size(); i += 3) {
        if (px[i] != 255 || px[i + 1] != 255 || px[i + 2] != 255) ++inked;
        for (const auto& [what, c] : palette) {
            if (px[i] == c[0] && px[i + 1] == c[1] && px[i + 2] == c[2]) ++count[what];
        }
    }
    if (inked < static_cast<long>(w) * h / 50) return "nearly blank: " + std::to_string(inked) + " pixels inked";
    return "";
}

struct Slice {
    std::string name;
    int pid = 0;
    double from = 0;
    double to = 0;
    bool blocked = false;
};

// One end of a record's flow: the track it binds to, and when.
struct End {
    int pid = 0;
    double ts = 0;
};

// What the trace file tells of a run.
struct Read {
    std::vector<Slice> sends;      // in the order they began
    std::vector<Slice> receives;
    std::vector<int> depth;
    std::vector<double> depth_ts;  // when the counter took each depth
    std::map<int, std::pair<End, End>> flows;  // id: from, to
    std::map<int, std::string> process_names;
    std::map<int, double> lives;   // pid: when its whole-life slice starts
};

Read read_json(const std::string& text) {
    Read r;
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        ADD_FAILURE() << "run.json does not parse";
        return r;
    }
    for (const auto& e : doc.at("traceEvents")) {
        const std::string ph = e.at("ph");
        if (ph == "M" && e.at("name") == "process_name") r.process_names[e.at("pid")] = e.at("args").at("name");
        // The calls themselves (not the part of a receive where its record
        // arrived, in the same category).
        if (ph == "X" && e.at("cat") == "queue call" && e.at("name").get<std::string>().rfind("mq_", 0) == 0) {
            Slice s;
            s.name = e.at("name");
            s.pid = e.at("pid");
            s.from = e.at("ts");
            s.to = s.from + e.at("dur").get<double>();
            s.blocked = e.at("args").at("blocked");
            if (s.name.rfind("mq_timedsend ", 0) == 0) r.sends.push_back(s);
            if (s.name.rfind("mq_timedreceive ", 0) == 0) r.receives.push_back(s);
        }
        if (ph == "X" && e.at("cat") == "process") r.lives[e.at("pid")] = e.at("ts");
        if (ph == "C" && e.at("name") == "queue") {
            r.depth.push_back(e.at("args").at("depth"));
            r.depth_ts.push_back(e.at("ts"));
        }
        if (ph == "s" || ph == "f") {
            End& end = ph == "s" ? r.flows[e.at("id")].first : r.flows[e.at("id")].second;
            end.pid = e.at("pid");
            end.ts = e.at("ts");
        }
    }
    auto by_start = [](const Slice& a, const Slice& b) { return a.from < b.from; };
    std::stable_sort(r.sends.begin(), r.sends.end(), by_start);
    std::stable_sort(r.receives.begin(), r.receives.end(), by_start);
    return r;
}

// Skips where the tool could not get its namespaces, and nor could a plain
// unshare beside it: the refusal is the machine's, not the tool's.
#define SKIP_UNLESS_TOOL_RAN(run)                                                     \
    do {                                                                              \
        SKIP_UNLESS_RAN(run);                                                         \
        const std::size_t refused_at = (run).err.find("no private namespaces: ");   \
        if ((run).code == 3 && refused_at != std::string::npos) {                     \
            const std::string why = (run).err.substr(refused_at, (run).err.find('\n', refused_at) - refused_at); \
            if ((run).namespaces_here) FAIL() << why << ", yet a plain unshare got them there"; \
            if (isolation::required()) FAIL() << why;                                 \
            GTEST_SKIP() << why;                                                      \
        }                                                                             \
    } while (0)

struct ScenarioCase {
    const char* name;
    std::vector<std::string> args;
    int largest_at_least;
    std::set<std::string> colours;  // that the picture must show
    std::string output = "out";     // as given: "out/" is "out"
};

void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

class TraceScenario : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(TraceScenario, TwentyRecordsMatchedInOrderAndShown) {
    const ScenarioCase& c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output", c.output});
    const ToolRun t = run_tool(args);
    SKIP_UNLESS_TOOL_RAN(t);
    ASSERT_EQ(t.code, 0) << t.err << t.out;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.written, std::vector<std::string>(std::begin(kOutputs), std::end(kOutputs)));
    // The summary is also what it prints, then where it wrote, all in 80
    // columns but the line naming the programs' directory, which stays whole.
    const std::string summary = t.files.at("summary.txt");
    EXPECT_EQ(t.out, summary +
                         "\nwritten: out/\n"
                         "  run.strace   the raw trace\n"
                         "  run.out      what the programs printed\n"
                         "  run.json     the trace for trace viewers (Perfetto UI, DevTools, speedscope)\n"
                         "  run.svg      the picture\n"
                         "  summary.txt  the summary above\n");
    std::istringstream printed(t.out);
    for (std::string line; std::getline(printed, line);) {
        if (line.rfind("programs    ", 0) != 0) {
            EXPECT_LE(line.size(), 80U) << line;
        }
    }
    EXPECT_NE(summary.find("records     20 sent, 20 received\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("every program ended by itself"), std::string::npos) << summary;
    // What the programs printed, each program's lines in one block.
    const std::string producer = producer_lines(0);
    const std::string consumer = consumer_records(0, 20);
    const std::string narration = t.files.at("run.out");
    EXPECT_TRUE(narration == producer + consumer || narration == consumer + producer) << narration;

    const Read r = read_json(t.files.at("run.json"));
    ASSERT_EQ(r.sends.size(), 20U);
    ASSERT_EQ(r.receives.size(), 20U);
    for (int i = 0; i < 20; ++i) {
        const std::string text = "Automobile " + std::to_string(i);
        EXPECT_EQ(r.sends[static_cast<std::size_t>(i)].name, "mq_timedsend " + text);
        EXPECT_EQ(r.receives[static_cast<std::size_t>(i)].name, "mq_timedreceive " + text);
    }
    // Time 0 is the first program's start: the earliest of their lives
    // starts at 0 (the tool's driver, which came before, is no program).
    std::map<std::string, int> pid_of;
    for (const auto& [pid, n] : r.process_names) pid_of[n] = pid;
    // (Written 1 ns later: DevTools leaves an event at ts 0 out.)
    double first_start = 1e300;
    for (const auto& [pid, ts] : r.lives) first_start = std::min(first_start, ts);
    EXPECT_EQ(first_start, 0.001);
    // Each record's flow from inside its own send, on the producer's track,
    // to inside its own receive, on the consumer's.
    ASSERT_EQ(r.flows.size(), 20U);
    for (int i = 0; i < 20; ++i) {
        const auto& [from, to] = r.flows.at(i + 1);
        const Slice& send = r.sends[static_cast<std::size_t>(i)];
        const Slice& receive = r.receives[static_cast<std::size_t>(i)];
        EXPECT_EQ(from.pid, pid_of["Fervane (producer)"]) << "flow " << i + 1;
        EXPECT_EQ(send.pid, from.pid) << "flow " << i + 1;
        EXPECT_TRUE(send.from - 1e-3 <= from.ts && from.ts <= send.to + 1e-3) << "flow " << i + 1 << " at " << from.ts;
        EXPECT_EQ(to.pid, pid_of["Tolvisse (consumer)"]) << "flow " << i + 1;
        EXPECT_EQ(receive.pid, to.pid) << "flow " << i + 1;
        EXPECT_TRUE(receive.from - 1e-3 <= to.ts && to.ts <= receive.to + 1e-3) << "flow " << i + 1 << " at " << to.ts;
        EXPECT_LE(from.ts, to.ts) << "flow " << i + 1;
    }
    ASSERT_FALSE(r.depth.empty());
    // The counter starts at 0, empty, and keeps to the run's own time.
    EXPECT_EQ(r.depth_ts.front(), 0.001);
    EXPECT_TRUE(std::is_sorted(r.depth_ts.begin(), r.depth_ts.end()));
    EXPECT_EQ(r.depth.front(), 0);
    EXPECT_EQ(r.depth.back(), 0);
    EXPECT_GE(*std::min_element(r.depth.begin(), r.depth.end()), 0);
    EXPECT_LE(*std::max_element(r.depth.begin(), r.depth.end()), 10);
    EXPECT_GE(*std::max_element(r.depth.begin(), r.depth.end()), c.largest_at_least);
    std::set<std::string> names;
    for (const auto& [pid, n] : r.process_names) names.insert(n);
    EXPECT_TRUE(names.count("Fervane (producer)") == 1 && names.count("Tolvisse (consumer)") == 1);

    std::map<std::string, long> pixels;
    EXPECT_EQ(rendered_colours(t.files.at("run.svg"), c.name, pixels), "");
    // More than the legend's own sample: drawn in the picture.
    for (const std::string& want : c.colours) EXPECT_GT(pixels[want], 400) << want;
    EXPECT_NE(t.files.at("run.strace").find("mq_timedsend("), std::string::npos);
}

// The program that must wait is given 200 ms alone, so that the other,
// however late it starts on a busy machine (or slowed by the sanitizers),
// comes after its wait began.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, TraceScenario,
    ::testing::Values(ScenarioCase{"Launcher", {}, 1, {"running", "pausing", "depth"}, "out/"},
                      ScenarioCase{"ProducerFirst",
                                   {"--scenario", "producer-first", "--delay", "200"},
                                   10,
                                   {"running", "pausing", "depth", "blocked in send"}},
                      ScenarioCase{"ConsumerFirst",
                                   {"--scenario", "consumer-first", "--delay", "200"},
                                   1,
                                   {"running", "pausing", "depth", "blocked in receive"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An ordinary user has no use of the tracing file system: auto takes strace
// and says why, and the kernel recorder asked for is refused, with nothing
// written. An ordinary user runs the tool as they are (mapped to root in the
// sandbox's user namespace, which gives no right to the machine's tracing).
// Root runs it as nobody, in a tmpfs mounted in the sandbox's own mount
// namespace and from a copy of the programs there: a build tree in a private
// directory (mode 700) is out of nobody's reach.
TEST(TraceTool, AnOrdinaryUserRecordsWithStraceThroughAuto) {
    const bool root = geteuid() == 0;  // decided here, outside the sandbox
    const Prepare as_nobody = [root](const std::string& dir, std::vector<std::string>&, Spawn& s) {
        if (chmod(dir.c_str(), 0777) == -1) return false;
        if (!root) return true;
        // The first of these that holds neither the run's directory nor
        // the build tree, which the tmpfs would hide.
        std::string top;
        for (const std::string t : {"/tmp", "/var/tmp", "/mnt"}) {
            if (top.empty() && (dir + "/").rfind(t + "/", 0) != 0 && (programs_dir() + "/").rfind(t + "/", 0) != 0) top = t;
        }
        const std::string bin = top + "/bin";
        const std::string work = top + "/work";
        // (Modes set, not asked of mkdir: the tests may run under umask 077.)
        if (top.empty() || mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=0755") == -1 || mkdir(bin.c_str(), 0755) == -1 ||
            chmod(bin.c_str(), 0755) == -1 || mkdir(work.c_str(), 0777) == -1 || chmod(work.c_str(), 0777) == -1) {
            return false;
        }
        s.cwd = work;
        for (const char* p : {"serveur-trace", "Quarel", "Fervane", "Tolvisse"}) {
            if (!copy_executable(programs_dir() + "/" + p, bin + "/" + p)) return false;
        }
        s.path = bin + "/serveur-trace";
        s.before = [path = s.path] {
            if (setgroups(0, nullptr) == -1 || !become_nobody()) _exit(98);
            if (access(path.c_str(), X_OK) == -1) _exit(99);
        };
        return true;
    };
    const ToolRun k = run_tool({"--recorder", "kernel", "--output", "out"}, "out", as_nobody);
    SKIP_UNLESS_RAN(k);
    if (k.code == 98) GTEST_SKIP() << "nobody is not mapped in this user namespace";
    ASSERT_NE(k.code, 99) << "nobody cannot run the copy of the programs";
    EXPECT_EQ(k.code, 3);
    const std::string refused = "serveur-trace: the kernel recorder cannot run: no ";
    EXPECT_EQ(k.err.substr(0, refused.size()), refused) << k.err;
    EXPECT_EQ(k.out, "");
    EXPECT_EQ(k.after, k.before) << "something was written";

    const ToolRun a = run_tool({"--output", "out"}, "out", as_nobody);
    SKIP_UNLESS_TOOL_RAN(a);
    ASSERT_EQ(a.code, 0) << a.err;
    const std::string summary = a.files.at("summary.txt");
    const std::string head = "serveur-trace, launcher: Quarel starts Fervane and Tolvisse; recorded by strace (auto: ";
    const std::string heading = summary_heading(summary);
    EXPECT_EQ(heading.substr(0, head.size()), head) << summary;
    // The reason is the refusal's: what keeps the kernel recorder out.
    const std::string why = k.err.substr(refused.size() - 3, k.err.size() - refused.size() + 2);
    EXPECT_EQ(heading.substr(head.size()), why + ")") << summary;
    const json doc = json::parse(a.files.at("run.json"));
    EXPECT_EQ(doc.at("otherData").at("recorder"), "strace");
    EXPECT_EQ(doc.at("otherData").at("recorder_chosen"), "auto: " + why);
}

// The producer alone fills the queue; its eleventh send waits until the
// consumer, started later, takes the first record. The consumer comes late
// enough for the producer to fill the queue on a busy machine too.
TEST(TraceTool, ProducerFirstBlocksAtTheEleventhSendUntilTheFirstReceive) {
    const ToolRun t = run_tool({"--scenario", "producer-first", "--delay", "200", "--output", "out"});
    SKIP_UNLESS_TOOL_RAN(t);
    ASSERT_EQ(t.code, 0) << t.err;
    const Read r = read_json(t.files.at("run.json"));
    ASSERT_EQ(r.sends.size(), 20U);
    ASSERT_FALSE(r.receives.empty());
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(r.sends[static_cast<std::size_t>(i)].blocked) << i;
    const Slice& eleventh = r.sends[10];
    EXPECT_TRUE(eleventh.blocked);
    EXPECT_LT(eleventh.from, r.receives[0].from);
    // In microseconds from the trace file, rounded to the nanosecond.
    EXPECT_GE(eleventh.to + 0.001, r.receives[0].to);
    EXPECT_NE(t.files.at("summary.txt").find("depth       largest 10 (capacity 10)"), std::string::npos);
}

// Repeated untraced, each run sampled: the producer alone for a while fills
// the queue every time. Traced, the same holds.
TEST(TraceTool, RunsSeeTheQueueFullInEveryProducerFirstRun) {
    for (const bool traced : {false, true}) {
        std::vector<std::string> args = {"--scenario", "producer-first", "--delay", "200", "--runs", "3"};
        if (traced) args.emplace_back("--traced");
        const ToolRun t = run_tool(args, "");
        SKIP_UNLESS_TOOL_RAN(t);
        ASSERT_EQ(t.code, 0) << t.err;
        EXPECT_EQ(t.err, "");
        EXPECT_EQ(t.out.rfind(std::string("serveur-trace: 3 ") + (traced ? "traced" : "untraced") +
                                  " runs of scenario producer-first: Fervane alone, Tolvisse started 200 ms later\n",
                              0),
                  0U)
            << t.out;
        EXPECT_NE(t.out.find("           10     3  ##################################################\n"),
                  std::string::npos)
            << t.out;
        EXPECT_NE(t.out.find("the queue was full (10) in 3 of 3 runs (100 %)\n"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find(std::string("Fervane ") + (traced ? "was" : "was seen") +
                             " blocked in a send (queue full) in 3 runs (100 %)\n"),
                  std::string::npos)
            << t.out;
        EXPECT_EQ(t.after, std::vector<std::string>{}) << "files left in the working directory";
    }
}

// The CPUs this test may run on, and a list of CPUs as the kernel writes
// one, as the tool has them (their reading and writing is tested apart).
using trace::cpus_text;
using trace::usable_cpus;

// The programs' directory holds stand-ins that write, as each program
// starts, its name and the CPUs it may run on (the kernel's
// Cpus_allowed_list) to progs/seen, then become the real program: shell
// built-ins only, so that no other process runs.
bool affinity_reporters(const std::string& dir, std::vector<std::string>& args, Spawn&) {
    const std::string progs = dir + "/progs";
    if (mkdir(progs.c_str(), 0755) == -1) return false;
    args.insert(args.end(), {"--programs", progs});
    const std::pair<const char*, std::string> real[] = {
        {"Fervane", producer()}, {"Tolvisse", consumer()}, {"Quarel", launcher()}};
    for (const auto& [name, path] : real) {
        const std::string file = progs + "/" + name;
        std::ofstream(file) << "#!/bin/sh\n"
                               "while read -r key value; do\n"
                               "  [ \"$key\" = Cpus_allowed_list: ] && echo \""
                            << name << " $value\" >>'" << progs << "/seen'\n"
                            << "done </proc/self/status\n"
                               "exec '"
                            << path << "' \"$@\"\n";
        if (chmod(file.c_str(), 0755) == -1) return false;
    }
    return true;
}

struct CpusCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> programs;  // each started once a run
    int runs;
};

void PrintTo(const CpusCase& c, std::ostream* os) { *os << c.name; }

class TraceCpus : public ::testing::TestWithParam<CpusCase> {};

// Every program of every run starts on the CPUs listed, and only there:
// one CPU for two programs, two CPUs, or without --cpus all the tool's own.
TEST_P(TraceCpus, EveryProgramRunsOnTheListedCpusOnly) {
    const CpusCase& c = GetParam();
    const std::vector<int> mine = usable_cpus();
    ASSERT_FALSE(mine.empty());
    std::vector<std::vector<int>> choices = {{}, {mine.front()}};
    if (mine.size() >= 2) choices.push_back({mine[0], mine[1]});
    for (const std::vector<int>& chosen : choices) {
        std::vector<std::string> args = c.args;
        if (!chosen.empty()) args.insert(args.end(), {"--cpus", cpus_text(chosen)});
        const std::string want = cpus_text(chosen.empty() ? mine : chosen);
        const ToolRun t = run_tool(args, "progs", affinity_reporters);
        SKIP_UNLESS_TOOL_RAN(t);
        ASSERT_EQ(t.code, 0) << t.err << t.out;
        std::map<std::string, int> seen;
        const std::string told = t.files.count("seen") != 0 ? t.files.at("seen") : "";
        std::istringstream lines(told);
        std::string program;
        std::string cpus;
        while (lines >> program >> cpus) {
            EXPECT_EQ(cpus, want) << program << " with --cpus " << cpus_text(chosen);
            ++seen[program];
        }
        std::map<std::string, int> started;
        for (const std::string& p : c.programs) started[p] = c.runs;
        EXPECT_EQ(seen, started) << told;
        // Said in the summary, or in the distribution's heading.
        const std::string said = c.runs > 1 ? ", on CPUs " + want + " only\n"
                                            : "\ncpus        " + want + " only, for every program of the run\n";
        EXPECT_EQ(t.out.find(said) != std::string::npos, !chosen.empty()) << t.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TraceCpus,
    ::testing::Values(CpusCase{"TracedLauncher", {"--output", "out"}, {"Quarel", "Fervane", "Tolvisse"}, 1},
                      CpusCase{"TracedRunsProducerFirst",
                               {"--scenario", "producer-first", "--delay", "0", "--runs", "2", "--traced"},
                               {"Fervane", "Tolvisse"},
                               2},
                      CpusCase{"UntracedRunsLauncher", {"--runs", "2"}, {"Quarel", "Fervane", "Tolvisse"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that hangs (two producers and no consumer) is cut short by the time
// limit: every process killed, what was traced written, and said.
TEST(TraceTool, AHangingRunIsCutShortAndWhatWasTracedIsWritten) {
    const ToolRun t = run_tool(
        {"--scenario", "producer-first", "--delay", "0", "--time-limit", "1", "--output", "out"}, "out",
        [](const std::string& dir, std::vector<std::string>& args, Spawn&) {
            const std::string progs = dir + "/progs";
            if (mkdir(progs.c_str(), 0755) == -1) return false;
            args.insert(args.end(), {"--programs", progs});
            return link_to(producer(), progs + "/Fervane") && link_to(producer(), progs + "/Tolvisse");
        });
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, 1) << t.err;
    EXPECT_EQ(t.written, std::vector<std::string>(std::begin(kOutputs), std::end(kOutputs)));
    // The summary's lines joined where they were broken at 80 columns.
    std::string summary = t.files.count("summary.txt") != 0 ? t.files.at("summary.txt") : "";
    for (std::size_t at = summary.find("\n            "); at != std::string::npos;
         at = summary.find("\n            ", at)) {
        summary.replace(at, 13, " ");
    }
    EXPECT_NE(summary.find("cut short by the time limit of 1 s: every process of the run was killed\n"),
              std::string::npos)
        << summary;
    // Either may come first.
    for (const char* program : {"Fervane pid ", "Tolvisse pid "}) {
        const std::size_t at = summary.find(program);
        ASSERT_NE(at, std::string::npos) << program << "\n" << summary;
        const std::string entry = summary.substr(at, summary.find_first_of(";\n", at) - at);
        EXPECT_NE(entry.find(" killed by SIGKILL"), std::string::npos) << entry;
    }
    EXPECT_NE(summary.find("records     10 sent, 0 received\n"), std::string::npos) << summary;
    // Programs from elsewhere than the tool's own directory: their version
    // is not the tool's.
    EXPECT_NE(summary.find("programs    " + t.dir + "/progs (not serveur-trace's own: their version is not known)\n"),
              std::string::npos)
        << summary;
    ASSERT_EQ(t.files.count("run.json"), 1U);
    EXPECT_FALSE(json::parse(t.files.at("run.json"), nullptr, false).is_discarded());
}

// Whether the tool has ended; it is not collected.
bool ended(pid_t pid) {
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 || info.si_pid == pid;
}

// Stops (SIGSTOP) every process of the sandbox that runs at the idle
// priority, over and over until the tool ends: the untraced runs' sampler,
// starved as on the busiest machine.
void stop_the_idle(pid_t tool, const std::string&) {
    while (!ended(tool)) {
        for (const std::string& name : names_in("/proc")) {
            char* end = nullptr;
            const long pid = std::strtol(name.c_str(), &end, 10);
            if (*end == '\0' && pid > 1 && sched_getscheduler(static_cast<pid_t>(pid)) == SCHED_IDLE) {
                (void)kill(static_cast<pid_t>(pid), SIGSTOP);
            }
        }
        usleep(1000);
    }
}

// The sampler only watches: starved of any processor, it neither holds a
// run up nor cuts it short. What the run's first process saw at the
// consumer's start still counts.
TEST(TraceTool, RunsAreNeitherHeldUpNorCutShortByAStarvedSampler) {
    const ToolRun t = run_tool({"--scenario", "producer-first", "--delay", "200", "--runs", "3", "--time-limit", "3"},
                               "", nullptr, stop_the_idle);
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out.rfind("serveur-trace: 3 untraced runs of scenario producer-first: Fervane alone, Tolvisse "
                          "started 200 ms later\n",
                          0),
              0U)
        << t.out;
    EXPECT_NE(t.out.find("the queue was full (10) in 3 of 3 runs (100 %)\n"), std::string::npos) << t.out;
}

// A programs' directory where Fervane is serveur's and Tolvisse a script
// that counts its starts in DIR/count and, from the third on, hangs instead
// of consuming.
bool consumer_hangs_from_the_third(const std::string& dir, std::vector<std::string>& args, Spawn&) {
    const std::string progs = dir + "/progs";
    if (mkdir(progs.c_str(), 0755) == -1 || !link_to(producer(), progs + "/Fervane")) return false;
    const std::string script = progs + "/Tolvisse";
    std::ofstream(script) << "#!/bin/sh\n"
                             "n=$(cat '" << dir << "/count' 2>/dev/null || echo 0)\n"
                             "echo $((n + 1)) >'" << dir << "/count'\n"
                             "[ \"$n\" -lt 2 ] || exec sleep 600\n"
                             "exec '" << consumer() << "'\n";
    args.insert(args.end(), {"--programs", progs});
    return chmod(script.c_str(), 0755) == 0;
}

// Runs that stop early, on the time limit or on a Ctrl-C (SIGINT once the
// third run has begun), print what the runs before showed, and why they
// stopped.
TEST(TraceTool, RunsThatStopEarlyShowTheRunsDoneAndWhy) {
    struct Stop {
        const char* name;
        std::vector<std::string> limit;
        During during;
        int code;
        std::string err;
    };
    const During interrupt_in_the_third = [](pid_t tool, const std::string& dir) {
        while (!ended(tool) && read_all(dir + "/count") != "3\n") usleep(1000);
        (void)kill(tool, SIGINT);
    };
    for (const Stop& c : {Stop{"time limit", {"--time-limit", "1"}, nullptr, 1,
                               "serveur-trace: run 3 of 5 was cut short by the time limit of 1 s: the figures above "
                               "are of the 2 runs before it\n"},
                          Stop{"interruption", {"--time-limit", "60"}, interrupt_in_the_third, 130,
                               "serveur-trace: interrupted in run 3 of 5: the figures above are of the 2 runs "
                               "before it\n"}}) {
        std::vector<std::string> args = {"--scenario", "producer-first", "--delay", "0", "--runs", "5"};
        args.insert(args.end(), c.limit.begin(), c.limit.end());
        const ToolRun t = run_tool(args, "", consumer_hangs_from_the_third, c.during);
        SKIP_UNLESS_TOOL_RAN(t);
        EXPECT_EQ(t.code, c.code) << c.name << "\n" << t.err;
        EXPECT_EQ(t.err, c.err) << c.name;
        EXPECT_EQ(t.out.rfind("serveur-trace: 2 untraced runs of scenario producer-first: Fervane alone, Tolvisse "
                              "started 0 ms later\n",
                              0),
                  0U)
            << c.name << "\n" << t.out;
        EXPECT_NE(t.out.find("\nlargest depth: median "), std::string::npos) << c.name << "\n" << t.out;
    }
}

// The time limit counts from the first program's start, the delay before
// the second included: the run ends on its limit, not when the tool kills
// its namespaces from outside, 5 s after it.
TEST(TraceTool, TheTimeLimitCoversTheDelay) {
    const auto start = std::chrono::steady_clock::now();
    const ToolRun t =
        run_tool({"--scenario", "producer-first", "--delay", "60000", "--time-limit", "1", "--runs", "1"}, "");
    const auto took = std::chrono::steady_clock::now() - start;
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, 1) << t.err;
    EXPECT_EQ(t.err, "serveur-trace: run 1 of 1 was cut short by the time limit of 1 s: no run ended before it\n");
    EXPECT_EQ(t.out, "");
    EXPECT_LT(took, std::chrono::seconds(6));
}

// --help: the usage, then each option with its default (those of the
// manual page), the rule of --output, and the manual page to read.
TEST(TraceTool, HelpGivesTheDefaultsAndTheManualPage) {
    const ToolRun t = run_tool({"--help"}, "");
    SKIP_UNLESS_RAN(t);
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out.rfind(kUsage, 0), 0U) << t.out;
    for (const char* line : {"\n  --scenario NAME  launcher: Quarel starts Fervane and Tolvisse (the default);\n",
                             "\n  --delay MS       between the two programs' starts, 0 to 60000 (default 50)\n",
                             "\n                   (default: serveur-trace's own directory)\n",
                             "\n  --output DIR     the directory to write, which must not exist yet\n",
                             "\n                   (default: serveur-trace-NAME, after the scenario)\n",
                             "\n                   (default 10); then it is killed and shown as far as it went\n"}) {
        EXPECT_NE(t.out.find(line), std::string::npos) << line << "\n" << t.out;
    }
    const std::string last = "\nSee the manual page serveur-trace(1).\n";
    EXPECT_EQ(t.out.substr(t.out.size() - std::min(t.out.size(), last.size())), last) << t.out;
}

// Refusals: a message, a status, and nothing written.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    Prepare prepare;
    int code;
    std::string err;  // "@" stands for the run's directory, "%V" for what /bin/true --version says first
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// PATH is a directory holding only the named tool.
Prepare only_on_path(const char* tool) {
    return [tool](const std::string& dir, std::vector<std::string>&, Spawn& s) {
        const std::string bin = dir + "/bin";
        if (mkdir(bin.c_str(), 0755) == -1) return false;
        std::string link = bin;
        link.append("/").append(tool);
        if (!link_to(std::string("/usr/bin/").append(tool), link)) return false;
        s.before = [bin] { setenv("PATH", bin.c_str(), 1); };
        return true;
    };
}

// PATH holds the real `real` and, as `tool`, a shell script: one that tells
// its version (`version_option` prints `version`) and otherwise runs `body`.
Prepare stand_in(const char* real, const char* tool, const char* version_option, const char* version,
                 const char* body) {
    return [=](const std::string& dir, std::vector<std::string>& args, Spawn& s) {
        if (!only_on_path(real)(dir, args, s)) return false;
        const std::string path = dir + "/bin/" + tool;
        std::ofstream(path) << "#!/bin/sh\n"
                            << "if [ \"$1\" = " << version_option << " ]; then echo '" << version << "'; exit 0; fi\n"
                            << body;
        return chmod(path.c_str(), 0755) == 0;
    };
}

// A gnuplot that, asked to draw, does as `body` says.
Prepare gnuplot_that(const char* body) { return stand_in("strace", "gnuplot", "--version", "gnuplot stand-in", body); }

// A strace that tells its version and, asked to trace, fails at once.
Prepare strace_that_fails() {
    return stand_in("gnuplot", "strace", "-V", "strace -- version 6.1",
                    "echo 'strace: ptrace(PTRACE_SEIZE, 5): Operation not permitted' >&2; exit 1\n");
}

class TraceRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TraceRefusal, SaysWhyAndWritesNothing) {
    const Refusal& c = GetParam();
    const ToolRun t = run_tool(c.args, "", c.prepare);
    SKIP_UNLESS_RAN(t);
    std::string want = c.err;
    for (std::size_t at = want.find('@'); at != std::string::npos; at = want.find('@', at)) {
        want.replace(at, 1, t.dir);
    }
    if (want.find("%V") != std::string::npos) {
        Spawn v;
        v.path = "/bin/true";
        v.args = {"--version"};
        const Capture out;
        v.out = out.fd();
        ASSERT_EQ(exit_code(wait_for(spawn(v))), 0);
        const std::string version = out.text().substr(0, out.text().find('\n'));
        for (std::size_t at = want.find("%V"); at != std::string::npos; at = want.find("%V", at)) {
            want.replace(at, 2, version);
        }
    }
    EXPECT_EQ(t.err, want);
    EXPECT_EQ(t.code, c.code);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.after, t.before) << "the working directory changed";
}

// --help and --version answer on the standard output with status 0, and
// run nothing: the version as it is, the help from the usage on (what
// follows is checked above).
TEST(TraceTool, HelpAndVersionAnswerOnTheStandardOutput) {
    for (const char* option : {"--help", "--version"}) {
        const ToolRun t = run_tool({option}, "");
        SKIP_UNLESS_RAN(t);
        EXPECT_EQ(t.code, 0) << option;
        if (std::string(option) == "--version") {
            EXPECT_EQ(t.out, std::string("serveur-trace ") + kVersion + "\n");
        } else {
            EXPECT_EQ(t.out.rfind(kUsage, 0), 0U) << t.out;
        }
        EXPECT_EQ(t.err, "") << option;
        EXPECT_EQ(t.after, t.before) << option << ": the working directory changed";
    }
}

// Standard output on /dev/full: every write to it fails with ENOSPC.
bool output_on_a_full_device(const std::string&, std::vector<std::string>&, Spawn& s) {
    s.before = [] {
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0 || dup2(full, 1) == -1) _exit(99);
    };
    return true;
}

// Copies of /bin/true as Fervane, Tolvisse and Quarel: programs that are not
// serveur's.
bool true_programs(const std::string& dir, std::vector<std::string>& args, Spawn&) {
    const std::string progs = dir + "/progs";
    if (mkdir(progs.c_str(), 0755) == -1) return false;
    const std::string program = read_all("/bin/true");
    for (const char* name : {"Fervane", "Tolvisse", "Quarel"}) {
        const std::string copy = progs + "/" + name;
        std::ofstream(copy, std::ios::binary) << program;
        if (chmod(copy.c_str(), 0755) == -1) return false;
    }
    args.insert(args.end(), {"--programs", progs});
    return true;
}

const char kNotServeurs[] = "serveur-trace: the run ended by itself without a word of Fervane's or Tolvisse's "
                            "narration: not serveur's programs\n";

const auto kFervaneAndTolvisse = [](const std::string& dir, std::vector<std::string>& args, Spawn&) {
    const std::string progs = dir + "/progs";
    if (mkdir(progs.c_str(), 0755) == -1) return false;
    args.insert(args.end(), {"--programs", progs});
    return link_to(producer(), progs + "/Fervane") && link_to(consumer(), progs + "/Tolvisse");
};

// The analyzer loses track of the table's lambdas and sees a leak.
// NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceRefusal,
    ::testing::Values(
        Refusal{"UnknownScenario", {"--scenario", "both"}, nullptr, 2,
                std::string("serveur-trace: unknown scenario: both\n") + kUsage},
        Refusal{"UnknownOption", {"--fast"}, nullptr, 2, std::string("serveur-trace: unknown option: --fast\n") + kUsage},
        Refusal{"StrayArgument", {"launcher"}, nullptr, 2,
                std::string("serveur-trace: unexpected argument: launcher\n") + kUsage},
        Refusal{"DelayWithAUnit", {"--delay", "50ms"}, nullptr, 2,
                std::string("serveur-trace: --delay takes milliseconds, 0 to 60000: 50ms\n") + kUsage},
        Refusal{"DelayNegative", {"--delay", "-1"}, nullptr, 2,
                std::string("serveur-trace: --delay takes milliseconds, 0 to 60000: -1\n") + kUsage},
        Refusal{"DelayFractional", {"--delay", "2.5"}, nullptr, 2,
                std::string("serveur-trace: --delay takes milliseconds, 0 to 60000: 2.5\n") + kUsage},
        Refusal{"DelayWithoutValue", {"--delay"}, nullptr, 2,
                std::string("serveur-trace: option needs a value: --delay\n") + kUsage},
        Refusal{"DelayAboveItsRange", {"--delay", "60001"}, nullptr, 2,
                std::string("serveur-trace: --delay takes milliseconds, 0 to 60000: 60001\n") + kUsage},
        Refusal{"TimeLimitZero", {"--time-limit", "0"}, nullptr, 2,
                std::string("serveur-trace: --time-limit takes seconds, 1 to 3600: 0\n") + kUsage},
        Refusal{"TimeLimitAboveItsRange", {"--time-limit", "3601"}, nullptr, 2,
                std::string("serveur-trace: --time-limit takes seconds, 1 to 3600: 3601\n") + kUsage},
        Refusal{"RunsZero", {"--runs", "0"}, nullptr, 2, std::string("serveur-trace: --runs takes 1 to 100000: 0\n") + kUsage},
        Refusal{"RunsAboveItsRange", {"--runs", "100001"}, nullptr, 2,
                std::string("serveur-trace: --runs takes 1 to 100000: 100001\n") + kUsage},
        Refusal{"RunsWithOutput", {"--runs", "1", "--output", "out"}, nullptr, 2,
                std::string("serveur-trace: --runs writes no files: no --output\n") + kUsage},
        // The bounds themselves are taken: the refusal comes later, from the
        // programs' directory.
        Refusal{"LowestBoundsTaken", {"--delay", "0", "--time-limit", "1", "--runs", "1", "--programs", "none"},
                nullptr, 3, "serveur-trace: none: No such file or directory\n"},
        Refusal{"HighestBoundsTaken",
                {"--delay", "60000", "--time-limit", "3600", "--runs", "100000", "--programs", "none"}, nullptr, 3,
                "serveur-trace: none: No such file or directory\n"},
        Refusal{"TracedWithoutRuns", {"--traced"}, nullptr, 2,
                std::string("serveur-trace: --traced goes with --runs N\n") + kUsage},
        Refusal{"CpusEmpty", {"--cpus", ""}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: \n") + kUsage},
        Refusal{"CpusRangeBackwards", {"--cpus", "3-1"}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: 3-1\n") + kUsage},
        Refusal{"CpusTrailingComma", {"--cpus", "0,"}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: 0,\n") + kUsage},
        Refusal{"CpusNotANumber", {"--cpus", "0,x"}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: 0,x\n") + kUsage},
        Refusal{"CpusBeyondWhatTheKernelNumbers", {"--cpus", "1024"}, nullptr, 2,
                std::string("serveur-trace: --cpus takes CPU numbers and ranges such as 0 or 0,2-3: 1024\n") + kUsage},
        // The tool kept on one CPU may not put the programs on another.
        Refusal{"CpusNotTheToolsOwn", {"--cpus", "0-1023"},
                [](const std::string&, std::vector<std::string>&, Spawn& s) {
                    s.before = [] {
                        cpu_set_t one;
                        CPU_ZERO(&one);
                        CPU_SET(usable_cpus().back(), &one);
                        if (sched_setaffinity(0, sizeof one, &one) == -1) _exit(99);
                    };
                    return true;
                },
                2,
                "serveur-trace: --cpus 0-1023: CPU " + std::to_string(usable_cpus().back() == 0 ? 1 : 0) +
                    " is not one this tool may use (" + std::to_string(usable_cpus().back()) + ")\n" + kUsage},
        Refusal{"OutputEmpty", {"--output", ""}, nullptr, 2,
                std::string("serveur-trace: --output takes a directory name, not an empty one\n") + kUsage},
        Refusal{"HelpWithAnArgument", {"--help", "launcher"}, nullptr, 2,
                std::string("serveur-trace: --help takes no other argument\n") + kUsage},
        Refusal{"VersionWithAnOption", {"--runs", "3", "--version"}, nullptr, 2,
                std::string("serveur-trace: --version takes no other argument\n") + kUsage},
        Refusal{"SummaryOnAFullDevice", {"--output", "out"}, output_on_a_full_device, 3,
                "serveur-trace: cannot write on standard output: No space left on device\n"},
        Refusal{"RunsOnAFullDevice", {"--runs", "1"}, output_on_a_full_device, 3,
                "serveur-trace: cannot write on standard output: No space left on device\n"},
        Refusal{"VersionOnAFullDevice", {"--version"}, output_on_a_full_device, 3,
                "serveur-trace: cannot write on standard output: No space left on device\n"},
        Refusal{"ScratchDirectoryUnwritable", {"--runs", "1", "--traced"},
                [](const std::string& dir, std::vector<std::string>&, Spawn& s) {
                    s.before = [dir] { setenv("TMPDIR", (dir + "/none").c_str(), 1); };
                    return true;
                },
                3,
                "serveur-trace: cannot make a scratch directory in @/none: No such file or directory; set TMPDIR "
                "to a directory you can write in\n"},
        Refusal{"NotServeursLauncher", {"--output", "out"}, true_programs, 3,
                std::string(kNotServeurs) + "serveur-trace: @/progs/Quarel: not serveur's Quarel? asked --version, it says: %V\n"},
        Refusal{"NotServeursUntracedRuns", {"--runs", "2"}, true_programs, 3,
                std::string(kNotServeurs) + "serveur-trace: @/progs/Quarel: not serveur's Quarel? asked --version, it says: %V\n"},
        Refusal{"NotServeursTracedRuns", {"--scenario", "producer-first", "--runs", "2", "--traced"}, true_programs, 3,
                std::string(kNotServeurs) +
                    "serveur-trace: @/progs/Fervane: not serveur's Fervane? asked --version, it says: %V\n"
                    "serveur-trace: @/progs/Tolvisse: not serveur's Tolvisse? asked --version, it says: %V\n"},
        Refusal{"StraceMissing", {}, only_on_path("gnuplot"), 3,
                "serveur-trace: strace not found on PATH (Debian package strace)\n"},
        Refusal{"GnuplotMissing", {}, only_on_path("strace"), 3,
                "serveur-trace: gnuplot not found on PATH (Debian package gnuplot-nox)\n"},
        // Interrupted as a terminal's Ctrl-C would: SIGINT to the tool and
        // to gnuplot.
        Refusal{"InterruptedWhileDrawing", {"--output", "out"}, gnuplot_that("kill -INT $PPID\nkill -INT $$\n"),
                130, "serveur-trace: interrupted: nothing written\n"},
        // gnuplot fails by itself: the tool was not interrupted, and the
        // outputs without their picture are not written.
        Refusal{"GnuplotFails", {"--output", "out"},
                gnuplot_that("echo >&2; echo '\"plot.gp\" line 2: invalid command' >&2; echo >&2; exit 1\n"), 3,
                "serveur-trace: gnuplot could not draw the picture (status 1): \"plot.gp\" line 2: invalid command\n"},
        Refusal{"GnuplotKilled", {"--output", "out"}, gnuplot_that("kill -TERM $$\n"), 3,
                "serveur-trace: gnuplot could not draw the picture (status 143)\n"},
        // strace fails before it traces anything, in a single run or in
        // traced runs.
        Refusal{"StraceFails", {"--output", "out"}, strace_that_fails(), 3,
                "serveur-trace: strace traced nothing: strace: ptrace(PTRACE_SEIZE, 5): Operation not permitted\n"},
        Refusal{"StraceFailsInTracedRuns", {"--runs", "2", "--traced"}, strace_that_fails(), 3,
                "serveur-trace: strace traced nothing: strace: ptrace(PTRACE_SEIZE, 5): Operation not permitted\n"},
        Refusal{"LauncherMissing", {}, kFervaneAndTolvisse, 3,
                "serveur-trace: @/progs/Quarel: No such file or directory; give the programs' directory with "
                "--programs DIR\n"},
        Refusal{"OutputExists",
                {"--output", "out"},
                [](const std::string& dir, std::vector<std::string>&, Spawn&) {
                    const std::string out = dir + "/out";
                    return mkdir(out.c_str(), 0755) == 0 && std::ofstream(out + "/kept").good();
                },
                3, "serveur-trace: out: already exists; give a new --output\n"},
        Refusal{"OutputUnderAMissingDirectory", {"--output", "no/out"}, nullptr, 3,
                "serveur-trace: cannot write in no: No such file or directory\n"},
        Refusal{"OutputOnAReadOnlyFileSystem",
                {"--output", "ro/out"},
                [](const std::string& dir, std::vector<std::string>&, Spawn&) {
                    const std::string ro = dir + "/ro";
                    return mkdir(ro.c_str(), 0755) == 0 && mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
                },
                3, "serveur-trace: cannot write in @/ro: Read-only file system\n"},
        // No CAP_SYS_ADMIN, and no user namespace may be made: the tool
        // stops before anything runs.
        Refusal{"NamespacesRefused",
                {},
                [](const std::string&, std::vector<std::string>&, Spawn& s) {
                    s.before = [] {
                        if (unshare(CLONE_NEWUSER) == -1 || !write_proc("/proc/self/setgroups", "deny") ||
                            !write_proc("/proc/self/uid_map", "0 0 1") || !write_proc("/proc/self/gid_map", "0 0 1") ||
                            !write_proc("/proc/sys/user/max_user_namespaces", "0") ||
                            prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) == -1) {
                            _exit(99);
                        }
                    };
                    return true;
                },
                3,
                "serveur-trace: no private namespaces: unshare with a user namespace: No space left on device\n"
                "serveur-trace: this user may create no user namespace: user.max_user_namespaces is 0 (or its "
                "limit is used up); run as root, or raise it: sysctl -w user.max_user_namespaces=10000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
