// Consumer: takes twenty messages off the queue "/serveur" and narrates every
// turn.
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "msglib.h"

int main() {
    char nom[20] = "/serveur";
    Port port(nom);

    // Starts empty and is never cleared: a failed turn shows the text of the
    // last message received.
    char tampon[510] = {};
    // Bytes of the last message received: the consumed line shows its text up
    // to the first NUL, and never reads past what the kernel copied in.
    int recus = 0;

    for (int tour = 0; tour < 20; ++tour) {
        const int code = port.recoit(tampon, sizeof tampon, nullptr);
        if (code >= 0) {
            recus = code;
        }
        std::printf("Consommateur --- Code de retour =  %d'\n", code);
        const int texte = static_cast<int>(strnlen(tampon, static_cast<size_t>(recus)));
        std::printf("'J'ai consomme %.*s'\n", texte, tampon);
        usleep(15);
    }
    return 0;
}
