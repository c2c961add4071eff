#include "msglib.h"

#include <fcntl.h>
#include <mqueue.h>

#include <cerrno>

#include "rapport.h"

using ipc_interne::signaler;

Port::Port(char* nom) {
    droits = 0666;
    nb_max = 10;
    attr.mq_flags = 0;
    attr.mq_maxmsg = nb_max;
    attr.mq_msgsize = TAILLE_MAX;
    attr.mq_curmsgs = 0;

    // Exclusive create first; if the queue already exists (or the create is
    // refused for any other reason) open it as it stands. The first failure
    // is not reported.
    desc = mq_open(nom, O_RDWR | O_CREAT | O_EXCL, droits, &attr);
    if (desc == static_cast<mqd_t>(-1)) {
        desc = mq_open(nom, O_RDWR | O_CREAT, droits, &attr);
        if (desc == static_cast<mqd_t>(-1)) {
            signaler("Classe Port Construteur", errno);
        }
    }
}

int Port::detruit() {
    if (mq_close(desc) == -1) {
        const int err = errno;
        signaler("Classe Port Destructeur", err);
        return -err;
    }
    return 0;
}

// The interface takes char*, as the constructor does; the bytes are only read.
// cppcheck-suppress constParameterPointer
int Port::envoie(char* msg, unsigned long len, unsigned int prio) {
    if (mq_send(desc, msg, len, prio) == -1) {
        const int err = errno;
        signaler("Classe Port Function Envoie", err);
        return -err;
    }
    return 0;
}

int Port::recoit(char* buf, unsigned long len, unsigned int* prio) {
    const int n = static_cast<int>(mq_receive(desc, buf, len, prio));
    if (n == -1) {
        const int err = errno;
        signaler("Classe Msg Function Recoit", err);
        return -err;
    }
    return n;
}
