// The runs given to the tests of serveur-trace's reading, model and outputs
// (see fixtures.h).
#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "record/kernel.h"
#include "record/strace_reader.h"
#include "sandbox.h"

#ifndef SERVEUR_TRACES
#error "SERVEUR_TRACES must name the directory of the recorded traces"
#endif

namespace fixtures {

using sandbox::read_all;
using trace::Model;
using trace::Trace;

Trace read_text(const std::string& text) {
    std::istringstream in(text);
    return trace::read(in);
}

Trace read_fixture(const std::string& name) {
    std::ifstream in(std::string(SERVEUR_TRACES) + "/" + name);
    // EXPECT rather than ASSERT: an ASSERT leaves its function with a bare return, which one that
    // returns a Trace cannot have. A file that does not open is reported by name, and the read
    // goes on with the failed stream.
    EXPECT_TRUE(in.good()) << name;
    return trace::read(in);
}

double ms(const Model& m, std::int64_t at) {
    // Half a microsecond added before the whole-number division rounds a time at or after the
    // origin to the nearest one: 2010400 ns gives 2010900 / 1000 = 2010, so 2.01 ms. Dividing that
    // whole number once gives the very double a test writes as 2.01, so tests may compare with ==.
    const std::int64_t us = (at - m.origin + 500) / 1000;
    return static_cast<double>(us) / 1000.0;
}

// The stamps and lengths must agree when one is changed: the third send starts at .004000 and
// lasts .002020, which is the .006020 of its resumed line, just after the first receive ends at
// .006010.
const char kSmallRun[] =
    "10 1000.000000000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1 /* 1 var */) = 0 <0.000100000>\n"
    "11 1000.000100000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1 /* 1 var */) = 0 <0.000100000>\n"
    "10 1000.001000000 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=2, "
    "mq_msgsize=500, mq_curmsgs=0}) = 3 <0.000010000>\n"
    "11 1000.001100000 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=2, "
    "mq_msgsize=500, mq_curmsgs=0}) = -1 EEXIST (File exists) <0.000010000>\n"
    "11 1000.001200000 mq_open(\"serveur\", O_RDWR|O_CREAT, 0666, {mq_flags=0, mq_maxmsg=2, "
    "mq_msgsize=500, mq_curmsgs=0}) = 3 <0.000010000>\n"
    "10 1000.002000000 mq_timedsend(3, \"A 0\\0\"..., 500, 0, NULL) = 0 <0.000010000>\n"
    "10 1000.003000000 mq_timedsend(3, \"A 1\\0\"..., 500, 0, NULL) = 0 <0.000010000>\n"
    "10 1000.004000000 mq_timedsend(3, \"A 2\\0\"..., 500, 0, NULL <unfinished ...>\n"
    "11 1000.006000000 mq_timedreceive(3, \"A 0\\0\"..., 510, NULL, NULL) = 500 <0.000010000>\n"
    "10 1000.006020000 <... mq_timedsend resumed>) = 0 <0.002020000>\n"
    "11 1000.007000000 mq_timedreceive(3, \"A 1\\0\"..., 510, NULL, NULL) = 500 <0.000010000>\n"
    "10 1000.007500000 mq_timedsend(3, 0x7ffd, 600, 0, NULL) = -1 EMSGSIZE (Message too long) <0.000005000>\n"
    "11 1000.008000000 mq_timedreceive(3, \"A 2\\0\"..., 510, NULL, NULL) = 500 <0.000010000>\n"
    "11 1000.009000000 mq_timedreceive(3,  <unfinished ...>\n"
    "10 1000.010000000 +++ exited with 0 +++\n"
    "11 1000.011000000 +++ killed by SIGKILL +++\n";

std::string fixture_test_name(std::string file) {
    // Without ".strace" in the name, find gives npos, at which erase would throw; the smaller of
    // the two is then the size, and nothing is erased.
    file.erase(std::min(file.size(), file.find(".strace")));
    for (char& ch : file) {
        // GoogleTest takes only letters, digits and underscores in a parameterised test's name.
        if (ch == '-' || ch == '.') ch = '_';
    }
    return file;
}

trace::About small_about() {
    trace::About a;
    a.scenario = "launcher";
    a.how = "Quarel starts Fervane and Tolvisse";
    a.programs = "/usr/bin";
    a.version = "serveur 1.0.0";
    a.strace = "strace -- version 6.1";
    a.kernel = "Linux 6.1.0";
    return a;
}

// Sets recorder and chosen too, which small_about leaves at their defaults.
trace::About kernel_about(const std::string& scenario, const std::string& how) {
    trace::About a;
    a.scenario = scenario;
    a.how = how;
    a.programs = "/usr/bin";
    a.version = "serveur 1.0.0";
    a.recorder = "the kernel";
    a.chosen = "asked for";
    a.strace = "the kernel's tracepoints";
    a.kernel = "Linux 6.18.0";
    return a;
}

std::string read_kept(const std::string& name, Trace& t) {
    const std::string dir = std::string(SERVEUR_TRACES) + "/" + name;
    std::string text;
    // What the reader puts in text is dropped here; the caller gets the trace through t and the
    // reason for a failure as the result.
    return trace::kernel::read(dir, read_all(dir + "/run.out"), t, text);
}

std::string kept_test_name(const char* dir) {
    // Steps over the 7 characters of "kernel-" without looking at them, so a name must be at least
    // that long.
    std::string n = dir + 7;
    for (char& ch : n) {
        if (ch == '-' || ch == '.') ch = '_';
    }
    return n;
}

}  // namespace fixtures
