#include "hostile.h"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sandbox.h"

namespace sandbox {

namespace {

const char kNom[] = "/serveur";
// A queue made by some other program with the consumer's whole buffer, 510
// bytes, as its message size.
constexpr int kLongest = 510;

// Foreign messages from a fixed seed: every length from 0 to kLongest, random
// bytes with and without NUL, random priorities.
struct Foreign {
    std::string bytes;
    unsigned prio;
};

std::vector<Foreign> hostile_messages(unsigned seed, int count) {
    std::mt19937 rng(seed);
    std::vector<int> lengths;
    for (int n = 0; n <= kLongest; ++n) lengths.push_back(n);
    std::uniform_int_distribution<int> any_length(0, kLongest), byte(0, 255), nonzero(1, 255);
    while (static_cast<int>(lengths.size()) < count) lengths.push_back(any_length(rng));
    std::shuffle(lengths.begin(), lengths.end(), rng);
    std::uniform_int_distribution<unsigned> prio(0, MQ_PRIO_MAX - 1);
    std::vector<Foreign> out;
    for (int i = 0; i < count; ++i) {
        Foreign m;
        const int len = lengths[static_cast<size_t>(i)];
        const bool with_nul = i % 2 == 0;
        for (int b = 0; b < len; ++b) {
            m.bytes.push_back(static_cast<char>(with_nul ? byte(rng) : nonzero(rng)));
        }
        if (with_nul && len > 0) {
            m.bytes[std::uniform_int_distribution<size_t>(0, m.bytes.size() - 1)(rng)] = '\0';
        }
        m.prio = i % 5 == 0 ? 0 : prio(rng);  // some share a priority
        out.push_back(m);
    }
    return out;
}

// The turn the consumer shows for a message: its length, and its text up to
// the first NUL, never past the bytes received.
std::string expected_turn(const Foreign& m) {
    return consumer_turn(static_cast<int>(m.bytes.size()), m.bytes.substr(0, m.bytes.find('\0')));
}

// Puts the messages on the queue ten at a time and runs one consumer for each
// twenty; each batch waits whole before the consumer may take any of it.
int consume_hostile(const std::vector<Foreign>& msgs, const Capture& out, const Capture& err,
                    const std::vector<std::string>& wrapper) {
    const std::string tolvisse = consumer();
    if (!wrapper.empty()) use_private_tmpdir();
    if (make_queue(kNom, 10, kLongest, 0666) != 0) return 2;
    for (size_t at = 0; at < msgs.size(); at += 20) {
        for (size_t i = at; i < at + 10; ++i) {
            if (put(kNom, msgs[i].bytes, msgs[i].prio) != 0) return 3;
        }
        Spawn s;
        s.path = wrapper.empty() ? tolvisse : wrapper[0];
        for (size_t i = 1; i < wrapper.size(); ++i) s.args.push_back(wrapper[i]);
        if (!wrapper.empty()) s.args.push_back(tolvisse);
        s.out = out.fd();
        s.err = err.fd();
        const pid_t c = spawn(s);
        if (!wait_blocked(c, 60000)) return 4;
        stop(c);  // no longer waiting: the next batch lands whole
        for (size_t i = at + 10; i < at + 20; ++i) {
            if (put(kNom, msgs[i].bytes, msgs[i].prio) != 0) return 3;
        }
        kill(c, SIGCONT);
        const int code = exit_code(wait_for(c));
        if (code != 0) return 100 + code % 100;
    }
    std::printf("depth=%ld\n", queue_depth(kNom));
    return 0;
}

std::string expected_hostile_output(std::vector<Foreign> msgs) {
    std::string want;
    for (auto batch = msgs.begin(); batch != msgs.end(); batch += 10) {
        // Highest priority first; oldest first within a priority.
        std::stable_sort(batch, batch + 10,
                         [](const Foreign& a, const Foreign& b) { return a.prio > b.prio; });
        for (auto m = batch; m != batch + 10; ++m) want += expected_turn(*m);
    }
    return want;
}

}  // namespace

HostileRun run_hostile(const std::vector<std::string>& wrapper, int count) {
    HostileRun h;
    count = (count + 19) / 20 * 20;  // whole consumer runs of twenty turns
    const auto msgs = hostile_messages(20261222u, count);
    Capture o, e;
    const auto r = isolate([&] { return consume_hostile(msgs, o, e, wrapper); });
    h.ran = r.ran;
    h.why = r.why;
    if (!r.ran) return h;
    h.status = exit_code(r.status);
    h.out = o.text();
    h.err = e.text() + r.err;
    h.expected = expected_hostile_output(msgs);
    return h;
}

}  // namespace sandbox
