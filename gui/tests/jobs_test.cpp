// Jobs through the real window and the real engine: refusals, progress, cancellation, one job
// at a time, the error texts of real failures, and a window closed during a job.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDropEvent>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "error_descriptions.h"
#include "password_policy.h"
#include "pipeline.h"
#include "road_support.h"

namespace kestrune::gui::testing {
namespace {

namespace fs = std::filesystem;

// The percent is rounded half away from zero: 2621440 of 4194304 is 62.5 and gives 63, 1 of 200 is
// 0.5 and gives 1, and 4 of 1000 is 0.4 and gives 0. A total of 0 counts as 100. The text shows a
// 1-based index, so index 3 of 4 reads "Chunk 4 / 4", and the Archiving phase shows its own text.
TEST(ProgressFigures, PercentRoundedHalfAwayAndChunkText) {
    struct Case {
        ProgressUpdate update;
        int percent;
        const char* text;
    };
    const Case cases[] = {
        {{0, 4, 1 << 20, 4 << 20}, 25, "Chunk 1 / 4"},
        {{1, 4, 2621440, 4194304}, 63, "Chunk 2 / 4"},
        {{0, 1, 0, 0}, 100, "Chunk 1 / 1"},
        {{0, 200, 1, 200}, 1, "Chunk 1 / 200"},  // 0.5 rounds up
        {{0, 1000, 4, 1000}, 0, "Chunk 1 / 1000"},
        {{9, 10, 10, 10}, 100, "Chunk 10 / 10"},
        // An encryption's build: its share of the whole job, no chunk yet.
        {{0, 0, 0, 1000000, ProgressPhase::Archiving}, 0, "Archivage…"},
        {{0, 0, 372500, 1000000, ProgressPhase::Archiving}, 37, "Archivage…"},
        {{3, 4, 1000000, 1000000, ProgressPhase::Done}, 100, "Chunk 4 / 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(progress_percent_of(c.update), c.percent);
        EXPECT_EQ(progress_text_of(c.update).toStdString(), c.text);
    }
}

using Jobs = AppFixture;

// Each case ends on a refusal with no job: the title and message name the first check that fails,
// and the progress text keeps the value set before the start. The cases fix the order: a weak
// password is refused before an empty selection when encrypting, an empty password before an empty
// selection when decrypting, and decryption takes one file, not a folder.
TEST_F(Jobs, StartRefusalsInOrder) {
    write_file(dir() / "a.txt", "a");
    fs::create_directories(dir() / "folder");
    const std::string weak = "short";
    struct Case {
        const char* name;
        bool encrypt;
        std::string password;
        std::vector<fs::path> selection;
        std::string title, message;
    };
    const Case cases[] = {
        {"refused password before empty selection",
         true,
         weak,
         {},
         "Mot de passe refusé",
         validate_new_password(weak, weak).error().display()},
        {"empty selection",
         true,
         kGoodPassword,
         {},
         "Aucun fichier sélectionné",
         "Choisissez au moins un fichier ou un dossier avant de continuer."},
        {"empty password before empty selection",
         false,
         "",
         {},
         "Mot de passe requis",
         "Saisissez le mot de passe de l'archive."},
        {"nothing to decrypt",
         false,
         "x",
         {},
         "Aucun fichier sélectionné",
         "Choisissez une archive .enc à déchiffrer avant de continuer."},
        {"two items",
         false,
         "x",
         {dir() / "a.txt", dir() / "folder"},
         "Sélection invalide",
         "Sélectionnez une seule archive .enc à la fois."},
        {"one folder",
         false,
         "x",
         {dir() / "folder"},
         "Sélection invalide",
         "Sélectionnez un fichier .enc, pas un dossier."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_selection();
        select(c.selection);
        choose_mode(c.encrypt);
        enter_password(QString::fromStdString(c.password), QString::fromStdString(c.password));
        // A value the refused start must leave untouched, showing that no progress was reported.
        app().set_progress_text("unchanged");
        run_job();
        EXPECT_FALSE(app().result_succeeded());
        EXPECT_EQ(app().result_title().toStdString(), c.title);
        EXPECT_EQ(app().result_message().toStdString(), c.message);
        EXPECT_FALSE(bridge().encryption->running);
        EXPECT_EQ(app().progress_text(), "unchanged");
    }
    // The files written above are still there after every refusal.
    EXPECT_EQ(fs::directory_iterator(dir()) != fs::directory_iterator(), true);
    EXPECT_TRUE(leftover_temporaries(dir()).empty());
}

TEST_F(Jobs, SuccessTextsProgressAndTheRoundTrip) {
    // Three MiB makes several chunks, so the final text must read "Chunk n / n" with the same n on
    // both sides.
    const std::string content = pseudo_random_bytes(3 << 20, 1);
    write_file(dir() / "in" / "data.bin", content);
    const fs::path output = encrypt({dir() / "in"}, dir() / "in.enc");
    EXPECT_EQ(app().result_title(), "Chiffrement réussi");
    EXPECT_EQ(app().result_message().toStdString(), "Fichier créé : " + output.string());
    EXPECT_EQ(app().current_screen(), static_cast<int>(ScreenId::Result));
    EXPECT_EQ(app().progress_percent(), 100);
    // The backreference \1 requires the index to equal the total, which is the last chunk.
    EXPECT_TRUE(QRegularExpression("^Chunk (\\d+) / \\1$").match(app().progress_text()).hasMatch())
        << app().progress_text().toStdString();

    clear_selection();
    select({output});
    choose_mode(false);
    app().raise("password_edited", QString(kGoodPassword));
    run_job(dir() / "restored");
    EXPECT_TRUE(app().result_succeeded());
    EXPECT_EQ(app().result_title(), "Déchiffrement réussi");
    EXPECT_EQ(app().result_message().toStdString(),
              "Fichiers restitués dans : " + (dir() / "restored").string());
    // The archive keeps the chosen folder's name, so the file comes back under restored/in.
    EXPECT_EQ(read_file(dir() / "restored" / "in" / "data.bin"), content);
    EXPECT_TRUE(leftover_temporaries(dir()).empty());
}

// A link inside the chosen folder is skipped with a warning while the rest is stored, so the job
// succeeds and the message adds a count line and the skipped path. Output names holding percent
// signs and %1-style markers must come out verbatim in the message.
TEST_F(Jobs, SkippedInputsAreListedUnderTheSuccess) {
    write_file(dir() / "in" / "kept.txt", "kept");
    fs::create_symlink("kept.txt", dir() / "in" / "link");
    // Output names that look like placeholders are shown as they are.
    for (const char* name : {"out.enc", "rapport 100%2.enc", "%1 %2 %L1.enc"}) {
        SCOPED_TRACE(name);
        const fs::path output = encrypt({dir() / "in"}, dir() / name);
        const std::string message = app().result_message().toStdString();
        const std::string first = "Fichier créé : " + output.string() +
                                  " (1 élément(s) ignoré(s), voir détails ci-dessous)";
        EXPECT_EQ(message, first + "\n" + (dir() / "in" / "link").string() + " : " +
                               std::string(kWarnSymlink));
    }
}

// Nothing kept, nothing made: the refusal names each item with its reason.
TEST_F(Jobs, AnEncryptionThatStoresNothingIsRefusedWithItsItems) {
    write_file(dir() / "in" / "kept.txt", "kept");
    // A link at the top of the selection and a name that is not UTF-8 are both skipped, leaving
    // nothing to store; the message shows the odd name with a replacement character.
    fs::create_symlink("in/kept.txt", dir() / "link");
    const fs::path odd = dir() / "caf\xe9.txt";
    write_file(odd, "x");
    clear_selection();
    select({dir() / "link", odd});
    choose_mode(true);
    enter_password(kGoodPassword, kGoodPassword);
    run_job(dir() / "out.enc");
    EXPECT_FALSE(app().result_succeeded());
    EXPECT_EQ(app().result_title(), "Rien à chiffrer");
    EXPECT_EQ(
        app().result_message().toStdString(),
        "Aucun des éléments sélectionnés n'a pu être archivé : aucun fichier n'a été créé.\n" +
            (dir() / "link").string() + " : " + std::string(kWarnSymlink) + "\n" +
            (dir() / "caf\uFFFD.txt").string() + " : " + std::string(kWarnNotUtf8));
    // A refused job leaves neither the output nor a temporary.
    EXPECT_FALSE(fs::exists(dir() / "out.enc"));
    EXPECT_TRUE(leftover_temporaries(dir()).empty());
}

TEST_F(Jobs, AnItemNamedInBytesThatAreNotUtf8ReachesTheEngineByItsBytes) {
    const fs::path item = dir() / "caf\xe9.txt";
    write_file(item, "x");
    clear_selection();
    select({item});
    choose_mode(true);
    enter_password(kGoodPassword, kGoodPassword);
    run_job(dir() / "out.enc");
    // The engine's own warning for the name, not a path that does not exist; with nothing else
    // chosen, nothing is made.
    EXPECT_EQ(app().result_title(), "Rien à chiffrer");
    EXPECT_EQ(
        app().result_message().toStdString(),
        "Aucun des éléments sélectionnés n'a pu être archivé : aucun fichier n'a été créé.\n" +
            (dir() / "caf\uFFFD.txt").string() + " : " + std::string(kWarnNotUtf8));
}

// Confirmed names the bridge refuses before the engine, the panel having let them through: a
// name of nothing but blanks names no destination (it is not the listed folder), and the engine
// would cut a name at its NUL, where it names another file, here the source itself.
TEST_F(Jobs, DestinationNamesRefusedBeforeTheEngine) {
    // The source is rewritten after archiving: an encryption writing to "note.txt", or a
    // decryption restoring the old content over it, would change "newer".
    write_file(dir() / "work" / "note.txt", "old");
    const fs::path archive = encrypt({dir() / "work" / "note.txt"}, dir() / "note.enc");
    write_file(dir() / "work" / "note.txt", "newer");
    struct Case {
        const char* name;
        QString folder;
        QString file_name;
    };
    const QString listed = QString::fromStdString((dir() / "work").string());
    // U+00A0 and U+3000 are blanks outside ASCII, so the check must reach beyond spaces and tabs.
    const Case cases[] = {
        {"empty", listed, ""},
        {"blanks", listed, "  \t "},
        {"no-break space", listed, QStringLiteral("\u00a0\u3000")},
        {"empty in the root places", "", ""},
        {"holding a NUL", listed, QStringLiteral("note.txt") + QChar(0) + ".enc"},
    };
    for (const bool encrypting : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(encrypting ? "encrypt, " : "decrypt, ") + c.name);
            clear_selection();
            select({encrypting ? dir() / "work" / "note.txt" : archive});
            choose_mode(encrypting);
            enter_password(kGoodPassword, kGoodPassword);
            // The destination panel is opened, pointed at a folder, given a file name and
            // confirmed, as a user would do it, instead of setting the output directly.
            app().raise("dest_open");
            app().raise("dest_navigate", c.folder);
            app().raise("dest_filename_edited", c.file_name);
            app().raise("dest_confirm");
            run_job();
            EXPECT_FALSE(app().result_succeeded());
            EXPECT_EQ(app().result_title().toStdString(), "Erreur système");
            // Error 22, the same refusal for every case in both directions.
            EXPECT_EQ(app().result_message().toStdString(),
                      "Erreur système : Invalid argument (os error 22)");
            EXPECT_FALSE(bridge().encryption->running);
            EXPECT_EQ(tree_of(dir() / "work"),
                      (std::map<std::string, std::string>{{"note.txt", "newer"}}));
            // Three entries: nothing else was created anywhere under the scratch folder.
            EXPECT_EQ(tree_of(dir()).size(), 3u) << "work, work/note.txt and note.enc only";
        }
    }
}

// The output may not name one of the inputs by any spelling: "./sub/../note.txt" reaches the same
// file as "note.txt" and is refused the same way, even among several items.
TEST_F(Jobs, AnOutputThatIsOneOfTheItemsIsRefusedAndTheItemKept) {
    write_file(dir() / "note.txt", "texte clair");
    write_file(dir() / "other.txt", "autre");
    struct Case {
        const char* what;
        std::vector<fs::path> selection;
        fs::path output;
    };
    const Case cases[] = {
        {"its own name", {dir() / "note.txt"}, dir() / "note.txt"},
        {"another spelling, among several items",
         {dir() / "other.txt", dir() / "note.txt"},
         dir() / "." / "sub" / ".." / "note.txt"},
    };
    // sub must exist for the ".." spelling to reach the folder.
    fs::create_directories(dir() / "sub");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_selection();
        select(c.selection);
        choose_mode(true);
        enter_password(kGoodPassword, kGoodPassword);
        app().raise("dest_open");
        app().raise("dest_navigate", QString::fromStdString(c.output.parent_path().string()));
        app().raise("dest_filename_edited", QString::fromStdString(c.output.filename().string()));
        app().raise("dest_confirm");
        run_job();
        EXPECT_FALSE(app().result_succeeded());
        EXPECT_EQ(app().result_title().toStdString(), "Destination invalide");
        EXPECT_EQ(app().result_message().toStdString(),
                  "Le fichier à créer est l'un des éléments à chiffrer : choisissez un autre nom "
                  "ou un autre dossier.");
        EXPECT_EQ(read_file(dir() / "note.txt"), "texte clair");
        EXPECT_EQ(read_file(dir() / "other.txt"), "autre");
        EXPECT_TRUE(leftover_temporaries(dir()).empty());
    }
}

// Two items that would share one name at the top of the archive are refused with that name.
// Folders are compared by their own name too, and an item listed between them does not hide the
// clash.
TEST_F(Jobs, ItemsOfTheSameNameAreRefusedByTheirName) {
    for (const char* side : {"A", "B"}) {
        write_file(dir() / side / "x.txt", side);
        write_file(dir() / side / "Docs" / "d.txt", side);
    }
    struct Case {
        std::vector<fs::path> selection;
        const char* name;
    };
    const Case cases[] = {
        {{dir() / "A" / "x.txt", dir() / "B" / "x.txt"}, "x.txt"},
        {{dir() / "A" / "Docs", dir() / "A" / "x.txt", dir() / "B" / "Docs"}, "Docs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_selection();
        select(c.selection);
        // The picker must hold every item, so the refusal comes from the job and not from the
        // selection dropping one.
        ASSERT_EQ(bridge().picker->selection->size(), static_cast<int>(c.selection.size()));
        choose_mode(true);
        enter_password(kGoodPassword, kGoodPassword);
        run_job(dir() / "archive.enc");
        EXPECT_FALSE(app().result_succeeded());
        EXPECT_EQ(app().result_title().toStdString(), "Sélection invalide");
        EXPECT_EQ(app().result_message().toStdString(),
                  std::string("Plusieurs éléments sélectionnés portent le même nom : ") + c.name);
        EXPECT_FALSE(fs::exists(dir() / "archive.enc"));
        EXPECT_TRUE(leftover_temporaries(dir()).empty());
    }
}

TEST_F(Jobs, OneJobAtATimeAndDropsDoNotReachIt) {
    bridge().encryption->kdf_params = DEFAULT_KDF_PARAMS;  // long enough to act during it
    write_file(dir() / "a.txt", "first");
    write_file(dir() / "b.txt", "second");
    clear_selection();
    select({dir() / "a.txt"});
    choose_mode(true);
    enter_password(kGoodPassword, kGoodPassword);
    // The output is set directly, skipping the destination panel, so the start can be raised from
    // the progress screen.
    bridge().dest->output = (dir() / "job.enc").string();
    app().set_current_screen(ScreenId::Progress);
    app().raise("start_encryption");
    ASSERT_TRUE(bridge().encryption->running);

    // A drop meanwhile joins the selection.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString((dir() / "b.txt").string()))});
    // A drag-enter comes before the drop, as in a real drag, at a point inside the window.
    QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &enter);
    QDropEvent drop(QPointF(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window(), &drop);
    EXPECT_EQ(bridge().picker->selection->size(), 2);

    // Starts from any way in are ignored without a word.
    bridge().dest->output = (dir() / "other.enc").string();
    // The new output and this title show whether a later start began a second job or wrote a
    // result.
    app().set_result_title("untouched");
    for (const char* start : {"start_encryption", "start_decryption", "start_encryption"}) {
        app().set_current_screen(ScreenId::Progress);
        app().raise(start);
        EXPECT_EQ(app().current_screen(), static_cast<int>(ScreenId::Progress));
        EXPECT_EQ(app().result_title(), "untouched");
    }
    // Only the first job's result arrives: job.enc exists and decrypts to a.txt alone, so the file
    // dropped during the job never reached it.
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Result));
    EXPECT_EQ(app().result_message().toStdString(),
              "Fichier créé : " + (dir() / "job.enc").string());
    EXPECT_FALSE(fs::exists(dir() / "other.enc"));
    auto restored = decrypt_to_dir_with_progress(dir() / "job.enc", dir() / "check",
                                                 SecretString(kGoodPassword), {});
    ASSERT_TRUE(restored);
    EXPECT_EQ(tree_of(dir() / "check"), (std::map<std::string, std::string>{{"a.txt", "first"}}));
}

TEST_F(Jobs, CancelBeforeTheFirstChunkEndsCancelled) {
    // The expected "Chunk 1 / 4" is the first of the four chunks this file's archive takes.
    write_file(dir() / "big.bin", pseudo_random_bytes(3 << 20, 2));
    const fs::path archive = encrypt({dir() / "big.bin"}, dir() / "big.enc");
    struct Case {
        bool encrypt;
        const char* title;
        const char* message;
        fs::path output;
    };
    const Case cases[] = {
        {true, "Chiffrement annulé", "Aucun fichier n'a été créé.", dir() / "cancelled.enc"},
        {false, "Déchiffrement annulé", "Aucun fichier n'a été extrait.", dir() / "cancelled"},
    };
    // The full key derivation from here on gives the cancel time to land before the first chunk.
    bridge().encryption->kdf_params = DEFAULT_KDF_PARAMS;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        clear_selection();
        select({c.encrypt ? dir() / "big.bin" : archive});
        choose_mode(c.encrypt);
        enter_password(kGoodPassword, kGoodPassword);
        bridge().dest->output = c.output.string();
        app().set_current_screen(ScreenId::Progress);
        app().raise(c.encrypt ? "start_encryption" : "start_decryption");
        // Still deriving the key: a decryption sees the flag after its first chunk, an
        // encryption as it archives, or at its first chunk at the latest.
        app().raise("cancel_encryption");
        // A second cancel while the flag is already set must leave the same cancelled result.
        app().raise("cancel_encryption");
        ASSERT_TRUE(wait_for_screen(app(), ScreenId::Result));
        EXPECT_FALSE(app().result_succeeded());
        EXPECT_EQ(app().result_title().toStdString(), c.title);
        EXPECT_EQ(app().result_message().toStdString(), c.message);
        EXPECT_FALSE(fs::exists(c.output));
        // The last progress shown is the first chunk or, for an encryption, the archiving step,
        // depending on where the flag was seen.
        const QString stopped_at = app().progress_text();
        EXPECT_TRUE(stopped_at == "Chunk 1 / 4" || (c.encrypt && stopped_at == "Archivage…"))
            << stopped_at.toStdString();
        EXPECT_TRUE(leftover_temporaries(dir()).empty());
        EXPECT_FALSE(bridge().encryption->running);
    }
    // With no job, a cancel changes nothing.
    app().raise("cancel_encryption");
    // Still on the result screen, unchanged.
    EXPECT_EQ(app().current_screen(), static_cast<int>(ScreenId::Result));
}

// Real failures made from one good archive: its last 10 bytes cut off, one byte flipped 100 bytes
// before the end, a file of 200 'n' bytes, and a path removed after it was chosen. Each maps to
// its own title and message and leaves no output folder.
TEST_F(Jobs, ErrorsOfRealFailures) {
    write_file(dir() / "plain.txt", pseudo_random_bytes(5000, 3));
    const fs::path good = encrypt({dir() / "plain.txt"}, dir() / "good.enc");
    const std::string bytes = read_file(good);
    write_file(dir() / "cut.enc", bytes.substr(0, bytes.size() - 10));
    write_file(dir() / "not.enc", std::string(200, 'n'));
    std::string flipped = bytes;
    flipped[flipped.size() - 100] ^= 0x01;  // inside the chunk's ciphertext
    write_file(dir() / "flipped.enc", flipped);
    struct Case {
        const char* name;
        fs::path archive;
        const char* password;
        const char* title;
        const char* message;
    };
    const Case cases[] = {
        {"wrong password", good, "not-the-password", "Mot de passe incorrect",
         "mot de passe incorrect"},
        {"truncated", dir() / "cut.enc", kGoodPassword, "Fichier incomplet",
         "Le fichier est tronqué (données manquantes)."},
        {"altered chunk", dir() / "flipped.enc", kGoodPassword, "Fichier corrompu",
         "Les données sont corrompues ou ont été altérées."},
        {"not a container", dir() / "not.enc", kGoodPassword, "Fichier invalide",
         "Ce fichier n'est pas une archive .enc valide."},
        {"missing", dir() / "missing.enc", kGoodPassword, "Erreur système",
         "Fichier ou dossier introuvable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_selection();
        select({c.archive});
        if (!fs::exists(c.archive)) {
            // The selection only lists what exists; the file goes after it was chosen.
            write_file(c.archive, "x");
            select({c.archive});
            fs::remove(c.archive);
        }
        choose_mode(false);
        app().raise("password_edited", QString(c.password));
        run_job(dir() / "out");
        EXPECT_FALSE(app().result_succeeded());
        EXPECT_EQ(app().result_title().toStdString(), c.title);
        EXPECT_EQ(app().result_message().toStdString(), c.message);
        EXPECT_FALSE(fs::exists(dir() / "out"));
        EXPECT_TRUE(leftover_temporaries(dir()).empty());
    }
}

// The description of an encryption run by user 65534 when the tests run as root (root ignores
// permissions), in a child that drops root; in this process otherwise. None when the identity
// cannot be changed.
std::optional<ErrorDescription> describe_unprivileged_encryption(
    const std::vector<fs::path>& inputs, const fs::path& output) {
    // Runs the engine directly and turns its result into the title and message the window would
    // show; "success" marks a job that did not fail.
    auto describe = [&] {
        auto r =
            encrypt_paths_with_progress(inputs, output, SecretString(kGoodPassword), kFastKdf, {});
        return r ? ErrorDescription{"success", ""} : describe_pipeline_error(r.error());
    };
    // Not root: permissions already apply, so the encryption runs in this process.
    if (::geteuid() != 0) {
        return describe();
    }
    // The child sends its description back through a pipe, since its memory is separate from the
    // parent's.
    int fds[2];
    if (::pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        ::close(fds[0]);
        // Supplementary groups, then the group, then the user, in that order: once the user id is
        // dropped the process may no longer change its groups. Exit code 3 tells the parent the
        // identity could not be changed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(3);
        }
        const ErrorDescription got = describe();
        const std::string line = got.title + "\n" + got.message;
        if (::write(fds[1], line.data(), line.size()) < 0) {
            ::_exit(4);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string line;
    char buf[512];
    // The read reaches end of file when the child exits and its write end closes; the parent's
    // copy of the write end was closed first, or the loop would never end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit 3 means the identity change failed, which skips the test instead of failing it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Any other end of the child gives a description that cannot match and carries the wait
        // status.
        return ErrorDescription{"the child failed", std::to_string(status)};
    }
    // The title is the text before the first newline and the message everything after it, so a
    // message with line breaks of its own stays whole.
    return ErrorDescription{line.substr(0, line.find('\n')), line.substr(line.find('\n') + 1)};
}

// A folder that user 65534 may use as its own.
fs::path shared_scratch(const QTemporaryDir& scratch) {
    // 0755 lets user 65534 enter the folder; as root the folder is also handed to that user, so
    // the child can create files in it.
    const fs::path root = scratch.path().toStdString();
    ::chmod(root.c_str(), 0755);
    if (::geteuid() == 0) {
        [[maybe_unused]] const int ignored = ::chown(root.c_str(), 65534, 65534);
    }
    return root;
}

// A destination folder of mode 0555 cannot be written by its non-root user, so the error becomes
// the destination permission message and no output appears.
TEST(JobErrors, FolderWithoutWritePermission) {
    QTemporaryDir scratch;
    const fs::path root = shared_scratch(scratch);
    write_file(root / "in.txt", "data");
    fs::create_directories(root / "locked");
    ::chmod((root / "in.txt").c_str(), 0644);
    ::chmod((root / "locked").c_str(), 0555);
    const auto d = describe_unprivileged_encryption({root / "in.txt"}, root / "locked" / "out.enc");
    if (!d) {
        GTEST_SKIP() << "cannot drop to an unprivileged user here";
    }
    EXPECT_EQ(d->title, "Erreur système");
    EXPECT_EQ(d->message,
              "Permission refusée : vérifiez les droits d'accès au dossier de destination.");
    EXPECT_FALSE(fs::exists(root / "locked" / "out.enc"));
}

// Into a folder it may write to, a source it may not read is named, not the destination.
TEST(JobErrors, UnreadableSourceIsNamedWithItsPath) {
    QTemporaryDir scratch;
    const fs::path root = shared_scratch(scratch);
    fs::create_directories(root / "closed");
    write_file(root / "open" / "fine.txt", "f");
    fs::create_directories(root / "open" / "locked");
    write_file(root / "secret.txt", "s");
    // Mode 0 on each: the child, no longer root, can neither list the folders nor read the file.
    for (const fs::path& p : {root / "closed", root / "open" / "locked", root / "secret.txt"}) {
        ::chmod(p.c_str(), 0);
    }
    struct Case {
        const char* what;
        fs::path chosen;
        fs::path named;
    };
    // Choosing "open" reaches "open/locked" during the walk, and the message names that
    // sub-folder, not what was chosen.
    const Case cases[] = {
        {"a folder", root / "closed", root / "closed"},
        {"a folder holding a sub-folder", root / "open", root / "open" / "locked"},
        {"a file", root / "secret.txt", root / "secret.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto d = describe_unprivileged_encryption({c.chosen}, root / "out.enc");
        if (!d) {
            GTEST_SKIP() << "cannot drop to an unprivileged user here";
        }
        EXPECT_EQ(d->title, "Source illisible");
        EXPECT_EQ(d->message,
                  "Impossible de lire la source : " + c.named.string() +
                      "\nPermission refusée : vérifiez les droits d'accès à la source.");
        EXPECT_FALSE(fs::exists(root / "out.enc"));
    }
    // The folders get their permissions back so the temporary folder's own cleanup can enter them;
    // removing the file depends only on its folder's permissions.
    for (const fs::path& p : {root / "closed", root / "open" / "locked"}) {
        ::chmod(p.c_str(), 0700);
    }
}

// A small tmpfs, mounted when the test may: full for ENOSPC, read-only for EROFS.
class MountedFixture : public Jobs {
  protected:
    // The mount point is recorded only once mounting succeeds, so TearDown detaches only what this
    // test mounted.
    bool mount_tmpfs(const fs::path& at, unsigned long flags, const char* options) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", flags, options) != 0) {
            return false;
        }
        mounted_ = at;
        return true;
    }
    void TearDown() override {
        // The fixture's own cleanup runs first, then the tmpfs is detached, lazily, so it goes
        // even if a file on it is still open.
        Jobs::TearDown();
        if (!mounted_.empty()) {
            ::umount2(mounted_.c_str(), MNT_DETACH);
        }
    }
    fs::path mounted_;
};

TEST_F(MountedFixture, FullDisk) {
    // 256 KiB of space against a 2 MiB source fills the disk while the archive is written;
    // afterwards the mount must be empty, with no partial output.
    if (!mount_tmpfs(dir() / "small", 0, "size=256k")) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    write_file(dir() / "big.bin", pseudo_random_bytes(2 << 20, 4));
    clear_selection();
    select({dir() / "big.bin"});
    choose_mode(true);
    enter_password(kGoodPassword, kGoodPassword);
    run_job(dir() / "small" / "big.enc");
    EXPECT_FALSE(app().result_succeeded());
    EXPECT_EQ(app().result_title(), "Erreur système");
    EXPECT_EQ(app().result_message(), "Espace disque insuffisant pour terminer l'opération.");
    EXPECT_TRUE(fs::is_empty(dir() / "small"));
}

TEST_F(MountedFixture, ReadOnlyFileSystem) {
    // MS_RDONLY makes any file creation there fail with EROFS, whose system text the expected
    // message includes.
    if (!mount_tmpfs(dir() / "ro", MS_RDONLY, "size=64k")) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    write_file(dir() / "in.txt", "data");
    clear_selection();
    select({dir() / "in.txt"});
    choose_mode(true);
    enter_password(kGoodPassword, kGoodPassword);
    run_job(dir() / "ro" / "in.enc");
    EXPECT_FALSE(app().result_succeeded());
    EXPECT_EQ(app().result_title(), "Erreur système");
    EXPECT_EQ(app().result_message().toStdString(),
              std::string("Erreur système : ") + strerrordesc_np(EROFS) + " (os error 30)");
}

// Whether this process holds an unnamed file (O_TMPFILE) made in `folder`: the container being
// written has no name until it is verified.
bool unnamed_file_open_in(const fs::path& folder) {
    // Each open descriptor is a link naming its file; an unnamed file made with O_TMPFILE shows as
    // a path in its folder ending in " (deleted)", and that folder is compared with the one given.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const fs::path target = fs::read_symlink(fd.path(), ec);
        const std::string text = target.string();
        if (!ec && target.parent_path() == folder && text.ends_with(" (deleted)")) {
            return true;
        }
    }
    return false;
}

// The child: starts a job, closes the window while the job's first temporary exists, and ends
// as the application does after its event loop.
TEST_F(Jobs, DISABLED_CloseDuringJobChild) {
    // Runs only in the child process that LeavesNoTemporaryBehind starts, taking its folder and
    // mode from the environment; the DISABLED_ prefix keeps it out of normal runs.
    const char* where = std::getenv("KESTRUNE_CLOSE_TEST_DIR");
    const char* mode = std::getenv("KESTRUNE_CLOSE_TEST_MODE");
    ASSERT_NE(where, nullptr);
    ASSERT_NE(mode, nullptr);
    const fs::path root = where;
    const bool encrypting = std::string(mode) == "encrypt";
    bridge().encryption->kdf_params = DEFAULT_KDF_PARAMS;
    clear_selection();
    select({encrypting ? root / "in" : root / "in.enc"});
    choose_mode(encrypting);
    enter_password(kGoodPassword, kGoodPassword);
    bridge().dest->output = (encrypting ? root / "out.enc" : root / "restored").string();
    app().set_current_screen(ScreenId::Progress);
    app().raise(encrypting ? "start_encryption" : "start_decryption");
    ASSERT_TRUE(bridge().encryption->running);
    // Events stay queued meanwhile: the job's outcome must not reach the window first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls until the job has made either a named temporary or an unnamed file in the folder,
    // failing after 20 seconds.
    while (leftover_temporaries(root).empty() && !unnamed_file_open_in(root)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job made no temporary";
        ::usleep(200);
    }
    // The window is closed and its events processed while the job is still running.
    window()->close();
    QCoreApplication::processEvents();
    // The process ends without destructors: the fixture's own folder goes first.
    std::error_code ec;
    fs::remove_all(dir(), ec);
    // With the job still running, the process is expected to end here; reaching the next line
    // means the job had already finished.
    end_process_if_job_running(*bridge().encryption, 0);
    FAIL() << "the job had ended before the window closed";
}

// For each mode, runs this test binary again on DISABLED_CloseDuringJobChild, then checks that the
// child exited normally with code 0 and left neither temporaries nor an output. Eight MiB keeps
// the job busy long enough to close the window during it.
TEST(CloseDuringJob, LeavesNoTemporaryBehind) {
    for (const char* mode : {"encrypt", "decrypt"}) {
        SCOPED_TRACE(mode);
        QTemporaryDir scratch;
        const fs::path root = scratch.path().toStdString();
        write_file(root / "in" / "data.bin", pseudo_random_bytes(8 << 20, 5));
        if (std::string(mode) == "decrypt") {
            const std::vector<fs::path> inputs{root / "in"};
            // The decryption mode needs an archive to start from, made here before the child runs.
            ASSERT_TRUE(encrypt_paths_with_progress(
                inputs, root / "in.enc", SecretString(kGoodPassword), DEFAULT_KDF_PARAMS, {}));
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTRUNE_CLOSE_TEST_DIR", QString::fromStdString(root.string()));
        env.insert("KESTRUNE_CLOSE_TEST_MODE", mode);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(env);
        // applicationFilePath is this test binary; the filter and the disabled-tests flag run the
        // child test alone.
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=Jobs.DISABLED_CloseDuringJobChild",
                     "--gtest_also_run_disabled_tests"});
        // Sixty seconds bounds the child, so a hung child fails here instead of blocking the run.
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
        EXPECT_EQ(leftover_temporaries(root), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(root / "out.enc"));
    }
}

}  // namespace
}  // namespace kestrune::gui::testing
