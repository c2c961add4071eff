// A child program for the process-handle tests.
//   probe                 prints its argument vector, one "argv[i]=..." a line
//   probe exit N          ends with status N
//   probe pause           waits for a signal
//   Tolvisse (a link to probe, started by that name) waits for a signal: a
//   consumer that never receives, for the launcher to wait on
//   Fervane (a link to probe, started by that name) prints each of its open
//   files that lies in a tracing instance, "fd N: PATH", then waits for a
//   signal: a producer that sends nothing
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return static_cast<int>(std::strtol(argv[2], nullptr, 10));
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash != nullptr ? slash + 1 : argv[0];
    const bool silent_consumer = std::strcmp(name, "Tolvisse") == 0;
    if (std::strcmp(name, "Fervane") == 0) {
        DIR* d = opendir("/proc/self/fd");
        for (const dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
            char target[4096];
            const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::strstr(target, "/instances/") != nullptr) std::printf("fd %s: %s\n", e->d_name, target);
        }
        if (d != nullptr) closedir(d);
        (void)std::fflush(stdout);
        for (;;) pause();
    }
    if (silent_consumer || (argc >= 2 && std::strcmp(argv[1], "pause") == 0)) {
        for (;;) pause();
    }
    for (int i = 0; i < argc; ++i) std::printf("argv[%d]=%s\n", i, argv[i]);
    return 0;
}
