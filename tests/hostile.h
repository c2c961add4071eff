// Hostile queue contents for the consumer: foreign messages of every length
// from 0 to 510 (its whole buffer), random bytes with and without NUL, random
// priorities, all from a fixed seed.
#ifndef TESTS_HOSTILE_H
#define TESTS_HOSTILE_H

#include <string>
#include <vector>

namespace sandbox {

struct HostileRun {
    bool ran = false;      // false when the namespaces were refused
    std::string why;       // the refusal
    int status = -1;       // 0 when every consumer run ended with status 0
    std::string out;       // what the consumers printed, run after run
    std::string err;       // what they (and the harness) wrote on stderr
    std::string expected;  // the turns they should have shown
};

// In a private namespace, puts the messages on "/serveur" (capacity 10, size
// 510) and runs one consumer for each twenty of them, each batch of ten
// landing whole before the consumer may take any of it. `wrapper`, when not
// empty, is a command the consumer runs under (a memory checker).
HostileRun run_hostile(const std::vector<std::string>& wrapper, int count = 520);

}  // namespace sandbox

#endif
