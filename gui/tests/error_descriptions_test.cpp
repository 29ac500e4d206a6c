/*
 * Checks that describe_pipeline_error gives each kind of failure the exact title and message the
 * user sees, across system, archive, container, crypto and selection errors. Small helpers build
 * pipeline errors from a format kind, a crypto kind wrapped in a format error, or an errno wrapped
 * as an I/O error, with or without a clashing destination entry. A table pairs each built error
 * with its expected title and message. One loop then compares them, naming the row on failure.
 */
#include "error_descriptions.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "format.h"

namespace kestrune::gui {
namespace {

// message is a std::string so that shared sentences and literals can both fill it.
struct Row {
    const char* name;
    PipelineError error;
    const char* title;
    std::string message;
};

PipelineError format(FormatError::Kind kind) {
    return PipelineError::from_format(FormatError::of(kind));
}
// Here, crypto kinds reach the description only through a format error.
PipelineError crypto(CryptoErrorKind kind) {
    return PipelineError::from_format(FormatError::from_crypto(CryptoError{kind}));
}
// Builds the error from the errno alone, so the description can rely only on the number and its
// system text.
PipelineError os(int error) {
    return PipelineError::from_io(IoError::from_errno(error));
}
// The clash entry comes first in the message, followed by the system description on its own line,
// while the title stays Erreur système.
PipelineError clash(int error, const char* entry) {
    PipelineError e = os(error);
    e.clash = entry;
    return e;
}

TEST(DescribePipelineError, EveryRow) {
    // Shared by EPERM, EACCES and the permission kind without an errno, so the kind alone selects
    // it.
    const std::string permission =
        "Permission refusée : vérifiez les droits d'accès au dossier de destination.";
    // Both a wrong password and a failed authentication give this message.
    const std::string wrong = "mot de passe incorrect";
    const std::string refused_params =
        "Les paramètres de sécurité du fichier sont refusés : fichier altéré, ou créé par un outil "
        "non compatible.";
    // Known errnos get their own sentence. Others, such as EROFS, fall back to Erreur système
    // followed by the system's text and error number. Custom I/O text is passed through after the
    // same prefix, and an errno inside the container is described as a system one. For an
    // unreadable source, the permission sentence speaks of the source rather than the destination.
    const Row rows[] = {
        {"not found", os(ENOENT), "Erreur système", "Fichier ou dossier introuvable."},
        {"EPERM", os(EPERM), "Erreur système", permission},
        {"EACCES", os(EACCES), "Erreur système", permission},
        {"ENOSPC", os(ENOSPC), "Erreur système",
         "Espace disque insuffisant pour terminer l'opération."},
        {"EROFS", os(EROFS), "Erreur système",
         "Erreur système : Read-only file system (os error 30)"},
        {"engine's own I/O text",
         PipelineError::from_io(IoError::custom(
             IoErrorKind::Other, "le fichier source est plus court que sa taille initiale")),
         "Erreur système",
         "Erreur système : le fichier source est plus court que sa taille initiale"},
        {"entropy",
         PipelineError::from_io(
             IoError::custom(IoErrorKind::Other, std::string(kEntropyUnavailable))),
         "Erreur système", "Erreur système : source d'entropie du système indisponible"},
        {"permission kind without a number",
         PipelineError::from_io(IoError::custom(IoErrorKind::PermissionDenied, "x")),
         "Erreur système", permission},
        {"I/O inside the container",
         PipelineError::from_format(FormatError::from_io(IoError::from_errno(ENOSPC))),
         "Erreur système", "Espace disque insuffisant pour terminer l'opération."},
        {"unsafe path", PipelineError::from_archive(ArchiveError::unsafe_path("../evil")),
         "Archive refusée",
         "L'archive contient un chemin dangereux (absolu ou sortant du dossier de destination)."},
        {"name too long", PipelineError::from_archive(ArchiveError::name_too_long("a/b")),
         "Nom trop long", "Ce nom de fichier ou de dossier est trop long pour être archivé : a/b"},
        {"limit exceeded",
         PipelineError::from_archive(ArchiveError::limit_exceeded("trop d'entrées")),
         "Archive refusée",
         "L'archive dépasse les limites de sécurité à l'extraction (nombre de fichiers ou "
         "taille) : fichier suspect ou altéré."},
        {"invalid archive", PipelineError::from_archive(ArchiveError::invalid_archive()),
         "Fichier corrompu", "L'archive est corrompue ou mal formée."},
        {"wrong password", format(FormatError::Kind::WrongPassword), "Mot de passe incorrect",
         wrong},
        {"corrupted", format(FormatError::Kind::Corrupted), "Fichier corrompu",
         "Les données sont corrompues ou ont été altérées."},
        {"truncated", format(FormatError::Kind::Truncated), "Fichier incomplet",
         "Le fichier est tronqué (données manquantes)."},
        {"invalid header", format(FormatError::Kind::InvalidHeader), "Fichier invalide",
         "Ce fichier n'est pas une archive .enc valide."},
        {"invalid params", crypto(CryptoErrorKind::InvalidParams), "Paramètres de sécurité refusés",
         refused_params},
        {"params out of policy", crypto(CryptoErrorKind::ParamsOutOfPolicy),
         "Paramètres de sécurité refusés", refused_params},
        {"key derivation", crypto(CryptoErrorKind::KeyDerivationFailed),
         "Dérivation de clé impossible",
         "Impossible de dériver la clé à partir du mot de passe (mémoire insuffisante ?). Fermez "
         "d'autres applications et réessayez."},
        {"authentication", crypto(CryptoErrorKind::AuthenticationFailed), "Mot de passe incorrect",
         wrong},
        {"nonce exhausted", crypto(CryptoErrorKind::NonceExhausted), "Fichier trop volumineux",
         "Le fichier dépasse la taille maximale du format .enc."},
        {"cancelled", format(FormatError::Kind::Cancelled), "Opération annulée",
         "L'opération a été interrompue."},
        {"source not readable",
         PipelineError::from_archive(
             ArchiveError::source_unreadable("/home/u/Docs", IoError::from_errno(EACCES))),
         "Source illisible",
         "Impossible de lire la source : /home/u/Docs\nPermission refusée : vérifiez les droits "
         "d'accès à la source."},
        {"source failing otherwise",
         PipelineError::from_archive(
             ArchiveError::source_unreadable("/home/u/a\xff", IoError::from_errno(EIO))),
         "Source illisible",
         "Impossible de lire la source : /home/u/a\xff\nErreur système : Input/output error (os "
         "error 5)"},
        {"output is an input", PipelineError::output_is_input("/home/u/note.txt"),
         "Destination invalide",
         "Le fichier à créer est l'un des éléments à chiffrer : choisissez un autre nom ou un "
         "autre dossier."},
        {"same name", PipelineError::same_name("x.txt"), "Sélection invalide",
         "Plusieurs éléments sélectionnés portent le même nom : x.txt"},
        {"past the restore's limits",
         PipelineError::beyond_restore_limits(
             "taille totale dépasserait la limite autorisée à l'extraction (107374182400 octets) "
             "en ajoutant /home/u/film.mkv"),
         "Sélection trop volumineuse",
         "L'archive dépasserait les limites de sécurité du déchiffrement et ne pourrait pas être "
         "restaurée (taille totale dépasserait la limite autorisée à l'extraction (107374182400 "
         "octets) en ajoutant /home/u/film.mkv). Chiffrez la sélection en plusieurs parties."},
        {"nothing stored",
         PipelineError::nothing_stored(
             {{"/home/u/lien", std::string(kWarnSymlink)}, {"/home/u/parti", "inaccessible : x"}}),
         "Rien à chiffrer",
         "Aucun des éléments sélectionnés n'a pu être archivé : aucun fichier n'a été créé.\n"
         "/home/u/lien : lien symbolique ignoré (non suivi)\n/home/u/parti : inaccessible : x"},
        {"folder onto a non-empty folder", clash(ENOTEMPTY, "/home/u/out/photos"), "Erreur système",
         "Conflit avec un élément existant de la destination : /home/u/out/photos\nErreur "
         "système : Directory not empty (os error 39)"},
        {"folder onto a file", clash(ENOTDIR, "/home/u/out/notes"), "Erreur système",
         "Conflit avec un élément existant de la destination : /home/u/out/notes\nErreur "
         "système : Not a directory (os error 20)"},
        {"file onto a folder", clash(EISDIR, "/home/u/out/a.txt"), "Erreur système",
         "Conflit avec un élément existant de la destination : /home/u/out/a.txt\nErreur "
         "système : Is a directory (os error 21)"},
    };
    // Title and message are compared exactly, and the trace names the failing row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ErrorDescription d = describe_pipeline_error(row.error);
        EXPECT_EQ(d.title, row.title);
        EXPECT_EQ(d.message, row.message);
    }
}

}  // namespace
}  // namespace kestrune::gui
