// A user of the installed library: one message through a Port on a queue of
// its own, then one child through a Pcs (this program again, with an
// argument, ending with status 3).
#include <mqueue.h>
#include <sys/wait.h>

#include <cstdio>

#include "msglib.h"
#include "pcslib.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        return 3;
    }

    char nom[] = "/dehors";
    Port port(nom);
    char message[TAILLE_MAX] = "Bonjour du dehors";
    const int envoi = port.envoie(message, sizeof message, 4);
    char recu[TAILLE_MAX] = {};
    unsigned int priorite = 0;
    const int reception = port.recoit(recu, sizeof recu, &priorite);
    std::printf("envoie %d, recoit %d, priority %u: %s\n", envoi, reception, priorite, recu);
    std::printf("detruit %d\n", port.detruit());
    mq_unlink(nom);

    char argument[] = "enfant";
    Pcs enfant(argv[0], argument, nullptr, nullptr);
    const int statut = enfant.attendre_pcs();
    if (WIFEXITED(statut)) {
        std::printf("child exited with status %d\n", WEXITSTATUS(statut));
    } else {
        std::printf("child did not exit: raw status %d\n", statut);
    }
    return 0;
}
