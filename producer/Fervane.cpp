// Producer: puts twenty numbered records on the queue "/serveur" and narrates
// every send.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "msglib.h"

int main() {
    char nom[20] = "/serveur";
    Port port(nom);

    // One record buffer, cleared once: the bytes after each text's NUL are
    // never read, but no uninitialised byte goes to the kernel.
    char enregistrement[TAILLE_MAX];
    std::memset(enregistrement, 0, sizeof enregistrement);

    for (int numero = 0; numero < 20; ++numero) {
        (void)std::snprintf(enregistrement, sizeof enregistrement, "Automobile %d", numero);
        std::printf("'J'ai produit %s'\n", enregistrement);
        const int code = port.envoie(enregistrement, TAILLE_MAX, 0);
        std::printf("Producteur -- Code de retour =  %d'\n", code);
        usleep(10);
    }
    return 0;
}
