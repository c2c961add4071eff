// The fixture programs of tests/fixtures, each run in private IPC and PID
// namespaces: each must tell its known answer (the paragraph at the top of
// its source) byte for byte, whatever the scheduling, say nothing on
// standard error and exit 0.
#include <cstddef>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "fixtures/answers.h"
#include "sandbox.h"

namespace {

struct Fixture {
    const char* program;
    const char* out;
    int code;
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.program; }

class FixtureProgram : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixtureProgram, TellsItsKnownAnswer) {
    const Fixture f = GetParam();
    sandbox::Capture out, err;
    const auto r = sandbox::isolate([&f, &out, &err] {
        sandbox::Spawn s;
        s.path = std::string(SERVEUR_FIXTURES_DIR) + "/" + f.program;
        s.out = out.fd();
        s.err = err.fd();
        return sandbox::exit_code(sandbox::wait_for(sandbox::spawn(s)));
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_EQ(out.text(), f.out);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited_with(f.code)) << "status " << r.status;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FixtureProgram,
    ::testing::Values(Fixture{"two-producers-one-consumer", fixture_answers::kTwoProducers, 0},
                      Fixture{"priorities", fixture_answers::kPriorities, 0},
                      Fixture{"pipeline", fixture_answers::kPipeline, 0},
                      Fixture{"capacity-three", fixture_answers::kCapacityThree, 0}),
    [](const auto& info) { return fixture_answers::test_name(info.param.program); });

}  // namespace

namespace {

// The bulk pair (bulk_producer, bulk_consumer) run side by side on one
// queue, N records each: N from argv, or from the environment as
// serveur-trace's --programs starts them without arguments. Each tells its
// known answer for N byte for byte, and a count that is none is refused.
struct Bulk {
    const char* name;
    std::vector<std::string> args;  // both programs'
    const char* records_env;        // BULK_RECORDS, or nullptr
    int records;                    // the count told
    int code;
};

void PrintTo(const Bulk& b, std::ostream* os) { *os << b.name; }

class BulkPair : public ::testing::TestWithParam<Bulk> {};

TEST_P(BulkPair, TellsItsKnownAnswer) {
    const Bulk b = GetParam();
    sandbox::Capture produced, consumed, err;
    // Run in the sandbox's own process: the status tells both, the same
    // status of each, or 100 where they differ.
    const auto r = sandbox::isolate([&] {
        std::vector<pid_t> pids;
        for (const char* side : {"bulk_producer", "bulk_consumer"}) {
            sandbox::Spawn s;
            s.path = std::string(SERVEUR_FIXTURES_DIR) + "/" + side;
            s.args = b.args;
            s.out = std::string(side) == "bulk_producer" ? produced.fd() : consumed.fd();
            s.err = err.fd();
            s.before = [&b] {
                if (b.records_env != nullptr) setenv("BULK_RECORDS", b.records_env, 1);
            };
            pids.push_back(sandbox::spawn(s));
        }
        const int producer_code = sandbox::exit_code(sandbox::wait_for(pids[0]));
        const int consumer_code = sandbox::exit_code(sandbox::wait_for(pids[1]));
        return producer_code == consumer_code ? consumer_code : 100;
    });
    SKIP_UNLESS_RAN(r);
    std::string producer;
    std::string consumer;
    for (int k = 0; k < b.records; ++k) {
        const std::string text = "Automobile " + std::to_string(k);
        producer += "'J'ai produit " + text + "'\nProducteur -- Code de retour =  0'\n";
        consumer += "Consommateur --- Code de retour =  " + std::to_string(text.size() + 1) + "'\n'J'ai consomme " +
                    text + "'\n";
    }
    EXPECT_EQ(produced.text(), producer);
    EXPECT_EQ(consumed.text(), consumer);
    EXPECT_TRUE(r.exited_with(b.code)) << "status " << r.status;
    if (b.code == 0) {
        EXPECT_EQ(err.text(), "");
    } else {
        EXPECT_NE(err.text().find(": not a count of records from 1 to 10000000: "), std::string::npos) << err.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, BulkPair,
    ::testing::Values(Bulk{"three_from_argv", {"3"}, nullptr, 3, 0},
                      // More than the queue holds, in blocks of many turns.
                      Bulk{"thousand_from_argv", {"1000"}, nullptr, 1000, 0},
                      Bulk{"five_from_the_environment", {}, "5", 5, 0},
                      Bulk{"twenty_by_default", {}, nullptr, 20, 0},
                      Bulk{"no_count", {"many"}, nullptr, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Both narrating into one file, as into serveur-trace's run.out: every line
// whole, a receive's code line right before its text, and each program's
// lines in its own order, whatever the two programs' blocks do.
TEST(BulkPair, SharingOneFileCutsNoTurn) {
    constexpr int kRecords = 3000;
    sandbox::Capture out, err;
    const auto r = sandbox::isolate([&] {
        std::vector<pid_t> pids;
        for (const char* side : {"bulk_producer", "bulk_consumer"}) {
            sandbox::Spawn s;
            s.path = std::string(SERVEUR_FIXTURES_DIR) + "/" + side;
            s.args = {std::to_string(kRecords)};
            s.out = out.fd();
            s.err = err.fd();
            pids.push_back(sandbox::spawn(s));
        }
        const int producer_code = sandbox::exit_code(sandbox::wait_for(pids[0]));
        const int consumer_code = sandbox::exit_code(sandbox::wait_for(pids[1]));
        return producer_code == 0 && consumer_code == 0 ? 0 : 1;
    });
    SKIP_UNLESS_RAN(r);
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status;
    EXPECT_EQ(err.text(), "");
    std::string producer;
    std::string consumer;
    std::string expected_producer;
    std::string expected_consumer;
    for (int k = 0; k < kRecords; ++k) {
        const std::string text = "Automobile " + std::to_string(k);
        expected_producer += "'J'ai produit " + text + "'\nProducteur -- Code de retour =  0'\n";
        expected_consumer += "Consommateur --- Code de retour =  " + std::to_string(text.size() + 1) +
                             "'\n'J'ai consomme " + text + "'\n";
    }
    const std::string all = out.text();
    std::size_t at = 0;
    bool after_code = false;
    int cut = 0;
    while (at < all.size()) {
        const std::size_t end = all.find('\n', at);
        const std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
        at = end == std::string::npos ? all.size() : end + 1;
        const bool code = line.rfind("Consommateur --- ", 0) == 0;
        const bool text = line.rfind("'J'ai consomme ", 0) == 0;
        if (after_code != text) ++cut;
        after_code = code;
        (code || text ? consumer : producer) += line;
    }
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(producer, expected_producer);
    EXPECT_EQ(consumer, expected_consumer);
}

}  // namespace
