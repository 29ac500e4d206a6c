/*
 * Turns a job's PipelineError into the French title and message the result screen shows.
 * describe_pipeline_error switches on the error's kind and hands nested format, crypto and I/O
 * errors to the helpers below, each of which switches again. An I/O error is worded by where it
 * arose: a non-empty source path blames the source, a clash path names the entry in the way, and
 * otherwise describe_io_error's wording about the destination applies. A kind that no case lists
 * falls back to the generic system title.
 */
#include "error_descriptions.h"

#include <cerrno>
#include <vector>

#include "format.h"

namespace kestrune::gui {

namespace {

// Titles used by several branches are named once so the branches show the same text.
constexpr const char* kSystemTitle = "Erreur système";
constexpr const char* kWrongPasswordTitle = "Mot de passe incorrect";
constexpr const char* kArchiveRefused = "Archive refusée";
constexpr const char* kCorruptedTitle = "Fichier corrompu";
constexpr const char* kInvalidSelection = "Sélection invalide";

ErrorDescription describe_crypto_error(const CryptoError& error) {
    switch (error.kind) {
        // Both parameter kinds give the same title and message.
        case CryptoErrorKind::InvalidParams:
        case CryptoErrorKind::ParamsOutOfPolicy:
            return {"Paramètres de sécurité refusés",
                    "Les paramètres de sécurité du fichier sont refusés : fichier altéré, ou créé "
                    "par un outil non compatible."};
        case CryptoErrorKind::KeyDerivationFailed:
            return {"Dérivation de clé impossible",
                    "Impossible de dériver la clé à partir du mot de passe (mémoire insuffisante ?)"
                    ". Fermez d'autres applications et réessayez."};
        case CryptoErrorKind::AuthenticationFailed:
            // The user sees the container's wording, not the primitive's.
            return {kWrongPasswordTitle,
                    FormatError::of(FormatError::Kind::WrongPassword).display()};
        case CryptoErrorKind::NonceExhausted:
            return {"Fichier trop volumineux",
                    "Le fichier dépasse la taille maximale du format .enc."};
    }
    // Reached only for a kind value the switch lists no case for; the error's own display text
    // keeps the detail.
    return {kSystemTitle, "Erreur système : " + error.display()};
}

ErrorDescription describe_format_error(const FormatError& error) {
    switch (error.kind) {
        case FormatError::Kind::WrongPassword:
            return {kWrongPasswordTitle, error.display()};
        case FormatError::Kind::Corrupted:
            return {kCorruptedTitle, "Les données sont corrompues ou ont été altérées."};
        case FormatError::Kind::Truncated:
            return {"Fichier incomplet", "Le fichier est tronqué (données manquantes)."};
        case FormatError::Kind::InvalidHeader:
            return {"Fichier invalide", "Ce fichier n'est pas une archive .enc valide."};
        case FormatError::Kind::Io:
            // A format error's I/O cause gets describe_io_error's wording, which speaks of the
            // destination folder.
            return {kSystemTitle, describe_io_error(error.io)};
        case FormatError::Kind::Crypto:
            // The crypto cause is worded by describe_crypto_error, so an authentication failure
            // found there still shows the wrong-password title.
            return describe_crypto_error(error.crypto);
        case FormatError::Kind::Cancelled:
            return {"Opération annulée", "L'opération a été interrompue."};
    }
    return {kSystemTitle, "Erreur système : " + error.display()};
}

// Named as the source, with its path: the I/O rule alone would blame the destination.
ErrorDescription describe_unreadable_source(const std::filesystem::path& source,
                                            const IoError& error) {
    // Only a denied permission gets wording about the source; any other kind keeps the common
    // text, e.g. NotFound gives "Fichier ou dossier introuvable.".
    const std::string reason = error.kind == IoErrorKind::PermissionDenied
                                   ? "Permission refusée : vérifiez les droits d'accès à la source."
                                   : describe_io_error(error);
    // The source's path sits on the first line of the message and the reason on the second.
    return {"Source illisible",
            "Impossible de lire la source : " + source.native() + "\n" + reason};
}

// Every item with the reason it was skipped, one a line, as under a success.
ErrorDescription describe_nothing_stored(const std::vector<ArchiveWarning>& skipped) {
    std::string message =
        "Aucun des éléments sélectionnés n'a pu être archivé : aucun fichier n'a été créé.";
    for (const ArchiveWarning& warning : skipped) {
        // For example one skipped item adds a line "/x/y : " followed by its warning's message.
        message += "\n" + warning.path.native() + " : " + warning.message;
    }
    return {"Rien à chiffrer", message};
}

// A restore into an existing folder refused by what that folder holds: the entry in the way is
// named, since the system's text alone does not say which one it is.
ErrorDescription describe_clash(const std::filesystem::path& entry, const IoError& error) {
    // The entry's path comes first, then the system's reason on its own line.
    return {kSystemTitle, "Conflit avec un élément existant de la destination : " + entry.native() +
                              "\n" + describe_io_error(error)};
}

}  // namespace

std::string describe_io_error(const IoError& error) {
    // The kinds are tested before the raw error number, so a kind with its own message never
    // reaches the ENOSPC test.
    if (error.kind == IoErrorKind::NotFound) {
        return "Fichier ou dossier introuvable.";
    }
    if (error.kind == IoErrorKind::PermissionDenied) {
        return "Permission refusée : vérifiez les droits d'accès au dossier de destination.";
    }
    // A full disk has no kind of its own here and is recognised by the system error number.
    if (error.os_error == ENOSPC) {
        return "Espace disque insuffisant pour terminer l'opération.";
    }
    // Any other error keeps the system's own text behind a common prefix.
    return "Erreur système : " + error.display();
}

ErrorDescription describe_pipeline_error(const PipelineError& error) {
    switch (error.kind) {
        case PipelineError::Kind::Io:
            // The source is tested before the clash, so an error carrying both paths is reported
            // as an unreadable source.
            if (!error.source.empty()) {
                return describe_unreadable_source(error.source, error.io);
            }
            if (!error.clash.empty()) {
                return describe_clash(error.clash, error.io);
            }
            return {kSystemTitle, describe_io_error(error.io)};
        case PipelineError::Kind::UnsafePath:
            return {kArchiveRefused,
                    "L'archive contient un chemin dangereux (absolu ou sortant du dossier de "
                    "destination)."};
        case PipelineError::Kind::NameTooLong:
            // error.text is appended as it stands after the colon.
            return {
                "Nom trop long",
                "Ce nom de fichier ou de dossier est trop long pour être archivé : " + error.text};
        case PipelineError::Kind::LimitExceeded:
            return {kArchiveRefused,
                    "L'archive dépasse les limites de sécurité à l'extraction (nombre de fichiers "
                    "ou taille) : fichier suspect ou altéré."};
        case PipelineError::Kind::InvalidArchive:
            return {kCorruptedTitle, "L'archive est corrompue ou mal formée."};
        case PipelineError::Kind::Format:
            return describe_format_error(error.format);
        case PipelineError::Kind::OutputIsInput:
            return {"Destination invalide",
                    "Le fichier à créer est l'un des éléments à chiffrer : choisissez un autre nom "
                    "ou un autre dossier."};
        case PipelineError::Kind::SameName:
            return {kInvalidSelection,
                    "Plusieurs éléments sélectionnés portent le même nom : " + error.text};
        case PipelineError::Kind::BeyondRestoreLimits:
            // error.text goes inside the parentheses, between the two sentences.
            return {"Sélection trop volumineuse",
                    "L'archive dépasserait les limites de sécurité du déchiffrement et ne pourrait "
                    "pas être restaurée (" +
                        error.text + "). Chiffrez la sélection en plusieurs parties."};
        case PipelineError::Kind::NothingStored:
            return describe_nothing_stored(error.skipped);
    }
    // Reached only for a kind value the switch lists no case for.
    return {kSystemTitle, "Erreur système"};
}

}  // namespace kestrune::gui
