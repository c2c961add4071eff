// A child program for the process-handle tests.
//   probe                 prints its argument vector, one "argv[i]=..." a line
//   probe exit N          ends with status N
//   probe pause           waits for a signal
//   Tolvisse (a link to probe, started by that name) waits for a signal: a
//   consumer that never receives, for the launcher to wait on
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return static_cast<int>(std::strtol(argv[2], nullptr, 10));
    const char* slash = std::strrchr(argv[0], '/');
    const bool silent_consumer = std::strcmp(slash != nullptr ? slash + 1 : argv[0], "Tolvisse") == 0;
    if (silent_consumer || (argc >= 2 && std::strcmp(argv[1], "pause") == 0)) {
        for (;;) pause();
    }
    for (int i = 0; i < argc; ++i) std::printf("argv[%d]=%s\n", i, argv[i]);
    return 0;
}
