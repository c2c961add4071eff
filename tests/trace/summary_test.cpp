// The output stage: the summary (output/outputs.h), whole and byte for byte
// for a small run written by hand and for kept kernel records, its lines
// within 80 columns, and the one failure it calls expected (said the same in
// the picture and in run.json).
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <nlohmann/json_fwd.hpp>

#include "fixtures.h"
#include "model/events.h"
#include "model/model.h"
#include "output/outputs.h"
#include "record/kernel.h"
#include "sandbox.h"

#ifndef SERVEUR_TRACES
#error "SERVEUR_TRACES must name the directory of the recorded traces"
#endif

namespace {

using namespace fixtures;
using sandbox::read_all;
using trace::Model;
using trace::Trace;

TEST(Outputs, SummaryOfASmallRun) {
    const Trace t = read_text(kSmallRun);
    const Model m = trace::build(t);
    EXPECT_EQ(trace::summary(t, m, small_about()),
              "serveur-trace, launcher: Quarel starts Fervane and Tolvisse\n"
              "programs    /usr/bin (serveur 1.0.0)\n"
              "traced by   strace -- version 6.1, on Linux 6.1.0\n"
              "run         11.000 ms, first start to last end; every program ended by itself\n"
              "processes   Fervane pid 10 exited 0; Tolvisse pid 11 killed by SIGKILL\n"
              "records     3 sent, 3 received\n"
              "failed      1 queue call: Fervane's mq_timedsend EMSGSIZE (Message too long)\n"
              "expected    Tolvisse's exclusive mq_open EEXIST (File exists): the queue was\n"
              "            made first by the other program; the next open took it as it stands\n"
              "depth       largest 2 (capacity 2), first reached at 3.010 ms\n"
              "blocked     Fervane: 1 send waited on a full queue, 2.020 ms in all\n"
              "            Tolvisse: 1 receive waited on an empty queue, 2.000 ms in all\n"
              "pauses      Fervane: 3 pauses, 3.460 ms in all, 1153 us on average\n"
              "            Tolvisse: 3 pauses, 2.970 ms in all, 990 us on average\n"
              "longest     A 0 lay 4.000 ms in the queue (in at 2.010 ms, out at 6.010 ms)\n"
              "corrections 0 (times moved where strace's stamps put an effect before its cause:\n"
              "            a record out before it was in, or more than 2 in the queue)\n"
              "note        strace stops each program at every queue call, which slows it:\n"
              "            untraced runs fill the queue differently (serveur-trace --runs N)\n"
              "\n"
              "queue depth over time (a column is 0.149 ms; # = depth reached then)\n"
              " 2 |....................############################..........................\n"
              " 1 |             #########################################                    \n"
              "   +--------------------------------------------------------------------------\n"
              "   0                                                                    11.0 ms\n");
}

// Only the exclusive create that fails with EEXIST and is followed by the
// same process's open of the same name is expected: it said so in the
// summary, the picture and run.json; any other failure stays one.
struct SecondOpen {
    const char* name;
    const char* first;   // Tolvisse's first open: its flags and result
    const char* next;    // Tolvisse's next queue call, "" for none
    bool expected;
};

void PrintTo(const SecondOpen& c, std::ostream* os) { *os << c.name; }

class SecondOpenOf : public testing::TestWithParam<SecondOpen> {};

TEST_P(SecondOpenOf, IsExpectedOnlyWhereTheSameOpenFollows) {
    const SecondOpen& c = GetParam();
    std::string text =
        "10 1000.000000000 execve(\"/x/Fervane\", [\"Fervane\"], 0x1) = 0 <0.000100000>\n"
        "11 1000.000100000 execve(\"/x/Tolvisse\", [\"Tolvisse\"], 0x1) = 0 <0.000100000>\n"
        "10 1000.001000000 mq_open(\"serveur\", O_RDWR|O_CREAT|O_EXCL, 0666, {mq_flags=0, mq_maxmsg=2, "
        "mq_msgsize=500, mq_curmsgs=0}) = 3 <0.000010000>\n";
    text += std::string("11 1000.002000000 mq_open(\"serveur\", ") + c.first + " <0.000010000>\n";
    // Fervane opens the same name between Tolvisse's failure and Tolvisse's next call. This must
    // not count as the open that follows: in AsItsLastCall it is the only later open, and the
    // failure stays a failure.
    text += "10 1000.002500000 mq_open(\"serveur\", O_RDWR) = 4 <0.000010000>\n";
    if (*c.next != '\0') text += std::string("11 1000.003000000 ") + c.next + " <0.000010000>\n";
    text += "10 1000.004000000 +++ exited with 0 +++\n11 1000.005000000 +++ exited with 0 +++\n";
    const Trace t = read_text(text);
    ASSERT_TRUE(t.unread.empty());
    const Model m = trace::build(t);
    // An expected failure still stands in the model's list of failures; only expected_failure
    // tells it apart. The entries are indexes into the trace's calls.
    ASSERT_EQ(m.failures.size(), 1U);
    const std::size_t open = m.failures[0];
    EXPECT_EQ(t.calls[open].line, 4U);
    EXPECT_EQ(trace::expected_failure(m, open), c.expected);
    // No other call may be taken for an expected failure, be it Fervane's or a later one of
    // Tolvisse's.
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        if (i != open) {
            EXPECT_FALSE(trace::expected_failure(m, i)) << i;
        }
    }

    const std::string s = trace::summary(t, m, small_about());
    const std::string error = t.calls[open].error + " (" + t.calls[open].error_text + ")";
    if (c.expected) {
        EXPECT_NE(s.find("\nfailed      0 queue calls\n"
                         "expected    Tolvisse's exclusive mq_open EEXIST (File exists): the queue was\n"
                         "            made first by the other program; the next open took it as it stands\n"),
                  std::string::npos)
            << s;
    } else {
        // The "\ndepth" right after the error shows that no "expected" line stands between.
        EXPECT_NE(s.find("\nfailed      1 queue call: Tolvisse's mq_open " + error + "\ndepth"), std::string::npos) << s;
    }
    // The word must first occur as the label at the start of its line, or nowhere at all when the
    // failure is not expected.
    EXPECT_EQ(s.find("expected"), c.expected ? s.find("\nexpected    ") + 1 : std::string::npos) << s;

    const trace::Plot p = trace::plot(t, m, small_about(), "run.svg");
    std::map<std::string, std::string> files;
    for (const auto& f : p.data) files[f.name] = f.text;
    // The open began at 1000.002 and the run at 1000.000, hence 2.000000 ms. Asking the map for a
    // missing name gives an empty text, so a file that was not made fails here as a mismatch.
    EXPECT_EQ(files[c.expected ? "expected.dat" : "failed.dat"], "2.000000 1\n");
    // The failure goes into one of the two files and the other is not made. count is used because
    // operator[] would add the name.
    EXPECT_EQ(files.count(c.expected ? "failed.dat" : "expected.dat"), 0U);

    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(t, m, small_about()));
    std::size_t opens = 0;
    for (const auto& e : doc.at("traceEvents")) {
        // "X" marks a complete event of the Chrome trace format, one with a start and a duration.
        // The conditions run from left to right, so the line is asked only of queue calls; at()
        // throws where a key is missing, and other events need not have it.
        if (e.at("ph") != "X" || e.value("cat", "") != "queue call" || e.at("args").at("line") != 4) continue;
        ++opens;
        // The name says that the call failed in either case; only the "expected" argument sets the
        // two apart.
        EXPECT_EQ(e.at("name"), "mq_open failed: " + t.calls[open].error);
        EXPECT_EQ(e.at("args").contains("expected"), c.expected) << e.dump();
        if (c.expected) {
            EXPECT_EQ(e.at("args").at("expected"),
                      "the queue was made first by the other program; the next open took it as it stands");
        }
    }
    // Without this count the loop could match nothing, and the checks inside it would never have
    // run.
    EXPECT_EQ(opens, 1U);
}

// The first case is the only expected one. Each other case changes one condition of it: the name
// opened next, a send in place of the open, no later call, an open without O_EXCL, and EACCES in
// place of EEXIST.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondOpenOf,
    testing::Values(
        SecondOpen{"ThenOpensItAsItStands", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EEXIST (File exists)",
                   "mq_open(\"serveur\", O_RDWR|O_CREAT, 0666, NULL) = 3", true},
        SecondOpen{"ThenOpensAnotherName", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EEXIST (File exists)",
                   "mq_open(\"autre\", O_RDWR|O_CREAT, 0666, NULL) = 3", false},
        SecondOpen{"ThenSendsWithoutAnOpen", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EEXIST (File exists)",
                   "mq_timedsend(3, \"A 0\\0\"..., 500, 0, NULL) = 0", false},
        SecondOpen{"AsItsLastCall", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EEXIST (File exists)", "", false},
        SecondOpen{"NotExclusive", "O_RDWR|O_CREAT, 0666, NULL) = -1 EEXIST (File exists)",
                   "mq_open(\"serveur\", O_RDWR|O_CREAT, 0666, NULL) = 3", false},
        SecondOpen{"RefusedNotMade", "O_RDWR|O_CREAT|O_EXCL, 0666, NULL) = -1 EACCES (Permission denied)",
                   "mq_open(\"serveur\", O_RDWR|O_CREAT, 0666, NULL) = 3", false}),
    [](const testing::TestParamInfo<SecondOpen>& i) { return std::string(i.param.name); });

TEST(Outputs, SummaryLinesFitEightyColumns) {
    for (const char* file : {"strace-6.1-producer-first.strace", "strace-6.1-launcher.strace",
                             "strace-6.1-no-queue.strace", "strace-6.1-cut-short.strace"}) {
        const Trace t = read_fixture(file);
        const Model m = trace::build(t);
        // All but the heading and the paths, which stay whole.
        const std::string s = trace::summary(t, m, small_about());
        // Reading starts at the "run" line; were it not there, npos + 1 would wrap to 0 and the
        // heading would be held to 80 columns too.
        std::istringstream lines(s.substr(s.find("\nrun ") + 1));
        std::string line;
        while (std::getline(lines, line)) EXPECT_LE(line.size(), 80U) << file << ": " << line;
    }
}

// The whole summary of kept runs. Consumer-first on Linux 6.18: Tolvisse
// waits for Fervane's start, then for each record, and every wait ends from
// inside a send; one wake comes as Tolvisse is being switched out; its
// record shows no opens' attributes, and no send waited, so the capacity is
// not known. Producer-first on Linux 7.3: the sends' own bytes, and the
// capacity as the send asleep on the full queue shows it, or as the
// creating open asked it where the record has the opens' attributes.
struct Summarised {
    // The record's directory under SERVEUR_TRACES; the expected text lies next to it, under the
    // same name with .summary added.
    const char* dir;
    const char* scenario;
    const char* how;
    const char* kernel;
};

void PrintTo(const Summarised& s, std::ostream* os) { *os << s.dir; }

class KernelSummary : public testing::TestWithParam<Summarised> {};

TEST_P(KernelSummary, IsWholeAsKept) {
    const Summarised& c = GetParam();
    const std::string dir = std::string(SERVEUR_TRACES) + "/" + c.dir;
    Trace t;
    std::string text;
    // The reader returns why it failed, or an empty string when it filled in the trace.
    const std::string why = trace::kernel::read(dir, read_all(dir + "/run.out"), t, text);
    // Asked before why is checked: where reading kernel records is not built in, why holds the
    // reason, and the case is skipped rather than failed.
    if (!trace::kernel::built()) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const Model m = trace::build(t);
    trace::About a = kernel_about(c.scenario, c.how);
    // The kernel named is that of the kept run, in place of whatever kernel_about filled in.
    a.kernel = c.kernel;
    EXPECT_EQ(trace::summary(t, m, a), read_all(dir + ".summary"));
    const nlohmann::json doc = nlohmann::json::parse(trace::chrome_json(t, m, a));
    EXPECT_EQ(doc["otherData"]["texts_from"], t.bytes_read ? "the records' bytes" : "the programs' narration");
    // Two truths are compared, so this checks both ways: the 7.3 records must carry the records'
    // bytes, and the 6.18 one must not.
    EXPECT_EQ(doc["otherData"]["texts_from"] == "the records' bytes", std::string(c.kernel) == "Linux 7.3.0");
}

// The directory names hold dashes and dots, which googletest does not allow in a test's name, so
// kept_test_name supplies the name.
INSTANTIATE_TEST_SUITE_P(
    Runs, KernelSummary,
    testing::Values(Summarised{"kernel-6.18-consumer-first", "consumer-first",
                               "Tolvisse alone, Fervane started 50 ms later", "Linux 6.18.0"},
                    Summarised{"kernel-7.3-producer-first", "producer-first",
                               "Fervane alone, Tolvisse started 50 ms later", "Linux 7.3.0"},
                    Summarised{"kernel-7.3-producer-first-attributes", "producer-first",
                               "Fervane alone, Tolvisse started 50 ms later", "Linux 7.3.0"}),
    [](const testing::TestParamInfo<Summarised>& i) { return kept_test_name(i.param.dir); });

}  // namespace
