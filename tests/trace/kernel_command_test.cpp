// The command stage end to end with the kernel recorder, as root:
// `serveur-trace --recorder kernel -- ./two-producers-one-consumer` run from
// the fixture's own directory. Its known answer is in run.out byte for
// byte, and the model read back from the raw record sees its four
// processes and its ten records sent and received.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "command_runs.h"
#include "kernel_tool_run.h"
#include "model/events.h"
#include "model/model.h"
#include "record/kernel.h"
#include "sandbox.h"

using namespace kernel_tool_run;
using namespace sandbox;

namespace {

TEST(KernelCommand, AFixtureProgramIsSeenWhole) {
    SKIP_UNLESS_KERNEL_RECORDS();
    // run_tool gives --output last, where it would be the command's: it
    // goes first.
    const ToolRun r = run_tool({"--recorder", "kernel", "--", "./two-producers-one-consumer"}, true,
                               [](const std::string&, Spawn& s) {
                                   std::rotate(s.args.begin(), s.args.end() - 2, s.args.end());
                                   s.cwd = command_runs::kFixtures;
                               });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = read_all(r.output + "/run.out");
    EXPECT_EQ(out, command_runs::kTwoProducersAnswer);
    const std::string summary = read_all(r.output + "/summary.txt");
    EXPECT_EQ(summary.rfind("serveur-trace: ./two-producers-one-consumer\n"
                            "recorder    the kernel (asked for)\n"
                            "programs    ran from " + std::string(command_runs::kFixtures) + "\n",
                            0),
              0U)
        << summary;
    EXPECT_NE(summary.find("\nrecords     10 sent, 10 received\n"), std::string::npos) << summary;
    trace::Trace t;
    std::string text;
    ASSERT_EQ(trace::kernel::read(r.output + "/run.raw", out, t, text), "");
    EXPECT_EQ(t.lost, 0);
    command_runs::expect_two_producers(trace::build(t), "the kernel");
    remove_tree(r.dir);
}

}  // namespace
