// A stand-in for the producer or the consumer that only pauses as they do:
// twenty pauses of PAUSE_US microseconds, nothing else.
#include <unistd.h>

int main() {
    for (int i = 0; i < 20; ++i) usleep(PAUSE_US);
    return 0;
}
