// Every fixture program traced live by strace: `serveur-trace --recorder
// strace --output DIR -- ./NAME` from the fixture's directory ends with
// status 0, its known answer in run.out byte for byte, and the model read
// back from run.strace shows its queues, which record went where, the
// queues' depths and its calls' results (fixtures_live.h).
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/answers.h"
#include "fixtures_live.h"
#include "model/events.h"
#include "model/model.h"
#include "record/strace_reader.h"
#include "sandbox.h"
#include "tool_run.h"

using namespace sandbox;
using namespace tool_run;

namespace {

class LiveFixture : public ::testing::TestWithParam<fixtures_live::Fixture> {};

TEST_P(LiveFixture, ByStraceShowsItsKnownValues) {
    const fixtures_live::Fixture& f = GetParam();
    const std::string output = private_dir_path() + "/work/out";
    const std::string from = fixtures_live::directory(f);
    const ToolRun t = run_tool({"--recorder", "strace", "--", std::string("./") + f.program}, output,
                               [&output, &from](const std::string&, std::vector<std::string>& args, Spawn& s) {
                                   args.insert(args.begin(), {"--output", output});
                                   s.cwd = from;
                                   return true;
                               });
    SKIP_UNLESS_TOOL_RAN(t);
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.files.count("run.out") != 0 ? t.files.at("run.out") : "", f.out);
    ASSERT_EQ(t.files.count("run.strace"), 1U);
    std::istringstream in(t.files.at("run.strace"));
    const trace::Trace trace = trace::read(in);
    EXPECT_EQ(trace.unread, std::vector<std::size_t>{});
    fixtures_live::expect_run(f, trace, trace::build(trace), "strace");
}

INSTANTIATE_TEST_SUITE_P(Programs, LiveFixture, ::testing::ValuesIn(fixtures_live::fixtures()),
                         [](const auto& info) { return fixture_answers::test_name(info.param.program); });

}  // namespace
