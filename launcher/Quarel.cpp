// Launcher: starts the producer and the consumer, found in the working
// directory, and waits for each in turn.
#include "pcslib.h"

int main() {
    char producteur_nom[] = "Fervane";
    char consommateur_nom[] = "Tolvisse";
    Pcs producteur(producteur_nom, nullptr, nullptr, nullptr);
    Pcs consommateur(consommateur_nom, nullptr, nullptr, nullptr);
    producteur.attendre_pcs();
    consommateur.attendre_pcs();
    return 0;
}
