// The command stage end to end: `serveur-trace -- COMMAND [ARG...]` under
// strace. The command runs from the tool's current directory with nothing
// on its standard input and its output in run.out, named in the summary's
// head as a shell would take it back; it ends as a scenario's run does
// (its own failure is still a whole run, the time limit cuts it short); and
// a fixture program with a known answer is seen whole by the model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "command/session.h"
#include "command_runs.h"
#include "model/events.h"
#include "model/model.h"
#include "record/strace_reader.h"
#include "sandbox.h"
#include "tool_run.h"

using namespace sandbox;
using namespace tool_run;
using nlohmann::json;

namespace {

std::string file_of(const ToolRun& t, const std::string& name) {
    return t.files.count(name) != 0 ? t.files.at(name) : "";
}

// The summary's lines joined where they were broken at 80 columns.
std::string unwrapped(std::string summary) {
    for (std::size_t at = summary.find("\n            "); at != std::string::npos;
         at = summary.find("\n            ", at)) {
        summary.replace(at, 13, " ");
    }
    return summary;
}

// The tool's standard input is a pipe whose writing end the tool itself
// holds open (and would hand on): a command reading it would wait for
// ever. In the run's directory, a script whose name needs quoting, which
// says where it runs, reads its input to the end, and writes on both its
// outputs.
bool script_with_a_pipe_for_input(const std::string& dir, std::vector<std::string>&, Spawn& s) {
    const std::string script = dir + "/here 1.sh";
    std::ofstream(script) << "#!/bin/sh\npwd\ncat\necho done\necho on its error >&2\n";
    s.before = [] {
        int p[2];
        if (pipe(p) == -1 || dup2(p[0], 0) == -1) _exit(97);
    };
    return chmod(script.c_str(), 0755) == 0;
}

TEST(TraceCommand, RunsFromTheCurrentDirectoryWithNothingOnItsInput) {
    const ToolRun t = run_tool({"--recorder", "strace", "--time-limit", "30", "--", "./here 1.sh"},
                               "serveur-trace-here-1.sh", script_with_a_pipe_for_input);
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.written, std::vector<std::string>(std::begin(kOutputs), std::end(kOutputs)));
    EXPECT_EQ(file_of(t, "run.out"), t.dir + "\ndone\non its error\n");
    const std::string summary = file_of(t, "summary.txt");
    EXPECT_EQ(summary.rfind("serveur-trace: './here 1.sh'\n"
                            "recorder    strace (asked for)\n"
                            "programs    ran from " + t.dir + "\n",
                            0),
              0U)
        << summary;
    EXPECT_EQ(t.out.rfind(summary, 0), 0U) << t.out;
    const json doc = json::parse(file_of(t, "run.json"), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    const json& other = doc.at("otherData");
    EXPECT_EQ(other.value("command", ""), "'./here 1.sh'");
    EXPECT_EQ(other.value("ran_from", ""), t.dir);
    EXPECT_FALSE(other.contains("scenario"));
}

// A command ends as a scenario's run does: a failing one is still a whole
// run (status 0, its exit in the record), one still running at the time
// limit is killed with all it started and the run is cut short (status 1).
struct Ending {
    const char* name;
    std::vector<std::string> args;
    const char* output;
    int code;
    const char* out;
    const char* run;      // the summary's line of the run, from "; "
    const char* ending;   // in run.strace, the command's end
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class TraceCommandEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(TraceCommandEnding, AsTheScenariosRunsEnd) {
    const Ending& c = GetParam();
    std::vector<std::string> args = {"--recorder", "strace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun t = run_tool(args, c.output);
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, c.code) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.written, std::vector<std::string>(std::begin(kOutputs), std::end(kOutputs)));
    EXPECT_EQ(file_of(t, "run.out"), c.out);
    const std::string summary = unwrapped(file_of(t, "summary.txt"));
    EXPECT_NE(summary.find(std::string(", first start to last end; ") + c.run + "\n"), std::string::npos) << summary;
    EXPECT_NE(file_of(t, "run.strace").find(c.ending), std::string::npos) << file_of(t, "run.strace");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceCommandEnding,
    ::testing::Values(Ending{"Failing", {"--", "sh", "-c", "echo failing; exit 3"}, "serveur-trace-sh", 0, "failing\n",
                             "every program ended by itself", " +++ exited with 3 +++\n"},
                      Ending{"CutShort", {"--time-limit", "1", "--", "sleep", "100"}, "serveur-trace-sleep", 1, "",
                             "cut short by the time limit of 1 s: every process of the run was killed",
                             " +++ killed by SIGKILL +++\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture program run from its own directory: its known answer in
// run.out byte for byte, and the model sees its four processes and its ten
// records sent and received.
TEST(TraceCommand, AFixtureProgramIsSeenWhole) {
    const std::string output = private_dir_path() + "/work/out";
    const ToolRun t = run_tool({"--recorder", "strace", "--", "./two-producers-one-consumer"}, output,
                               [&output](const std::string&, std::vector<std::string>& args, Spawn& s) {
                                   args.insert(args.begin(), {"--output", output});
                                   s.cwd = command_runs::kFixtures;
                                   return true;
                               });
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.after, t.before) << "written in the fixtures' directory";
    EXPECT_EQ(file_of(t, "run.out"), command_runs::kTwoProducersAnswer);
    const std::string summary = file_of(t, "summary.txt");
    EXPECT_NE(summary.find("\nprograms    ran from " + std::string(command_runs::kFixtures) + "\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("\nrecords     10 sent, 10 received\n"), std::string::npos) << summary;
    std::istringstream in(file_of(t, "run.strace"));
    const trace::Trace trace = trace::read(in);
    EXPECT_EQ(trace.unread, std::vector<std::size_t>{});
    command_runs::expect_two_producers(trace::build(trace), "strace");
}

// The command as the summary's head gives it, and the output directory's
// default name after it.
TEST(TraceCommand, IsQuotedAsAShellTakesItBackAndNamesItsOutput) {
    struct Case {
        std::vector<std::string> words;
        const char* quoted;
        const char* name;
    };
    for (const Case& c : {Case{{"sh", "-c", "./producer & ./consumer; wait"}, "sh -c './producer & ./consumer; wait'",
                               "sh"},
                          Case{{"./two-producers-one-consumer"}, "./two-producers-one-consumer",
                               "two-producers-one-consumer"},
                          Case{{"echo", "it's", ""}, "echo 'it'\\''s' ''", "echo"},
                          Case{{"/opt/my prog", "a=b,c:d@e%f+g"}, "'/opt/my prog' a=b,c:d@e%f+g", "my-prog"},
                          Case{{"./caf\xc3\xa9$"}, "'./caf\xc3\xa9$'", "caf---"},
                          Case{{"dir/"}, "dir/", "command"},
                          Case{{".."}, "..", "command"}}) {
        trace::Setup s;
        s.command = c.words;
        EXPECT_EQ(trace::shell_quoted(c.words), c.quoted);
        EXPECT_EQ(trace::run_name(s), c.name) << c.quoted;
    }
    EXPECT_EQ(trace::run_name(trace::Setup{}), "launcher");
}

}  // namespace
