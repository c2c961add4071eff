// Message port: one named POSIX message queue, opened for reading and
// writing in blocking mode, created on first use.
#ifndef IPC_MSGLIB_H
#define IPC_MSGLIB_H

#include <mqueue.h>

// Message size of the queue, and length of every record sent on it.
static const int TAILLE_MAX = 500;

class Port {
public:
    int droits;          // permission bits used when the queue is created
    int nb_max;          // capacity in messages
    mqd_t desc;          // open queue, or -1 when neither open succeeded
    struct mq_attr attr; // attributes handed to the kernel on creation

    // Creates the queue `nom` if no queue of that name exists, else opens the
    // existing one with the attributes it was created with. A failure is
    // reported once; the object then holds desc == -1.
    explicit Port(char* nom);

    // Closes the descriptor; the queue stays in the kernel.
    // Returns 0, or the negated error number.
    int detruit();

    // Sends len bytes at priority prio; blocks while the queue is full.
    // Returns 0, or the negated error number.
    int envoie(char* msg, unsigned long len, unsigned int prio);

    // Receives the oldest message of the highest priority into buf (len bytes
    // of room); blocks while the queue is empty. prio may be null.
    // Returns the message length, or the negated error number.
    int recoit(char* buf, unsigned long len, unsigned int* prio);
};

#endif
