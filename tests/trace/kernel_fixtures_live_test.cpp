// Every fixture program traced live by the kernel recorder, as root:
// `serveur-trace --recorder kernel --output DIR -- ./NAME` from the
// fixture's directory ends with status 0, its known answer in run.out byte
// for byte, and the model read back from run.raw and run.out shows its
// queues, which record went where, the queues' depths, its calls' results
// and who woke each blocked call (fixtures_live.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixtures/answers.h"
#include "fixtures_live.h"
#include "kernel_tool_run.h"
#include "model/events.h"
#include "model/model.h"
#include "record/kernel.h"
#include "sandbox.h"

using namespace kernel_tool_run;
using namespace sandbox;

namespace {

class KernelLiveFixture : public ::testing::TestWithParam<fixtures_live::Fixture> {};

TEST_P(KernelLiveFixture, ByTheKernelShowsItsKnownValues) {
    SKIP_UNLESS_KERNEL_RECORDS();
    const fixtures_live::Fixture& f = GetParam();
    const std::string from = fixtures_live::directory(f);
    // run_tool gives --output last, where it would be the command's: it
    // goes first.
    const ToolRun r = run_tool({"--recorder", "kernel", "--", std::string("./") + f.program}, true,
                               [&from](const std::string&, Spawn& s) {
                                   std::rotate(s.args.begin(), s.args.end() - 2, s.args.end());
                                   s.cwd = from;
                               });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = read_all(r.output + "/run.out");
    EXPECT_EQ(out, f.out);
    trace::Trace t;
    std::string text;
    ASSERT_EQ(trace::kernel::read(r.output + "/run.raw", out, t, text), "");
    EXPECT_EQ(t.lost, 0);
    fixtures_live::expect_run(f, t, trace::build(t), "the kernel");
    remove_tree(r.dir);
}

INSTANTIATE_TEST_SUITE_P(Programs, KernelLiveFixture, ::testing::ValuesIn(fixtures_live::fixtures()),
                         [](const auto& info) { return fixture_answers::test_name(info.param.program); });

}  // namespace
