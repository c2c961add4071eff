// The command stage end to end: serveur-trace on each scenario traced for
// real, its outputs read back (the summary as printed, run.json parsed, the
// picture drawn by a real renderer), the producer-first run's eleventh send
// waiting on the full queue, the repeated runs that see the queue full every
// time, and an ordinary user's run through auto, which takes strace.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <ios>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "sandbox.h"
#include "tool_run.h"

#ifndef SERVEUR_RSVG_CONVERT
#error "SERVEUR_RSVG_CONVERT must name rsvg-convert (or be empty)"
#endif

using namespace sandbox;
using namespace tool_run;
using nlohmann::json;

namespace {

// A copy of program `from` at `to`, executable by anyone.
bool copy_executable(const std::string& from, const std::string& to) {
    const std::string bytes = read_all(from);
    return !bytes.empty() && write_proc(to.c_str(), bytes) && chmod(to.c_str(), 0755) == 0;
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
    // strace's record, which auto no longer takes as root in the sandbox.
    std::vector<std::string> args = {"--recorder", "strace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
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
    const ToolRun t =
        run_tool({"--recorder", "strace", "--scenario", "producer-first", "--delay", "200", "--output", "out"});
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

}  // namespace
