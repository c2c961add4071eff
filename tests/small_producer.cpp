// A stand-in for Fervane that makes the queue "/serveur" for 5 records of
// 500 bytes, where Fervane makes it for 10, and narrates and sends as
// Fervane does: 20 records "Automobile N", each told before its send.
//   small_producer              as above
//   small_producer GETATTRS N   first asks the queue's attributes N times
//                               (a flood of system calls for the recorders)
#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    constexpr long kCapacity = 5;
    constexpr long kSize = 500;
    mq_attr attr {};
    attr.mq_maxmsg = kCapacity;
    attr.mq_msgsize = kSize;
    mqd_t q = mq_open("/serveur", O_RDWR | O_CREAT | O_EXCL, 0666, &attr);
    if (q == static_cast<mqd_t>(-1)) q = mq_open("/serveur", O_RDWR | O_CREAT, 0666, &attr);
    if (q == static_cast<mqd_t>(-1)) {
        std::perror("small_producer: mq_open");
        return 1;
    }
    const long getattrs = argc >= 3 && std::strcmp(argv[1], "GETATTRS") == 0 ? std::strtol(argv[2], nullptr, 10) : 0;
    for (long i = 0; i < getattrs; ++i) (void)mq_getattr(q, &attr);
    char record[kSize] = {};
    for (int n = 0; n < 20; ++n) {
        (void)std::snprintf(record, sizeof record, "Automobile %d", n);
        std::printf("'J'ai produit %s'\n", record);
        const int code = mq_send(q, record, sizeof record, 0);
        std::printf("Producteur -- Code de retour =  %d'\n", code);
        usleep(10);
    }
    return 0;
}
