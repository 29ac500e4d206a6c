/*
 * Turns a FormatError into the French text shown to the user; for the Io and Crypto kinds it
 * appends the wrapped error's own display text.
 */
#include "format_error.h"

namespace kestrune {

std::string FormatError::display() const {
    switch (kind) {
        case Kind::WrongPassword:
            return "mot de passe incorrect";
        case Kind::Corrupted:
            return "fichier corrompu ou altéré";
        case Kind::Truncated:
            return "fichier tronqué (données manquantes)";
        case Kind::InvalidHeader:
            return "en-tête invalide (magic ou version incompatible)";
        case Kind::Io:
            return "erreur système : " + io.display();
        case Kind::Crypto:
            return "erreur cryptographique interne : " + crypto.display();
        case Kind::Cancelled:
            return "opération annulée";
    }
    // Only a value outside the listed kinds gets here, and it yields an empty string.
    return {};
}

}  // namespace kestrune
