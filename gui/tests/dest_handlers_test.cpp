// The destination panel's handlers over the real App: the proposals of dest_open, browsing,
// row clicks, name edits and the confirmed output.
#include <QQmlEngine>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dest_handlers.h"
#include "gui_test_support.h"
#include "selection.h"

namespace kestrune::gui {
namespace {

namespace fs = std::filesystem;

// default_output_path appends .enc to the full name of a single item, so photo.jpg gives
// photo.jpg.enc in its own folder, and a trailing slash leaves the name unchanged. Several items
// give archive.enc in the first item's folder. The root, alone or first, gives a relative
// archive.enc, and a relative item stays relative. /home/.. gives archive.enc in /home.
TEST(DefaultProposals, NameTheOutputAfterTheItemsAndTheArchive) {
    struct Case {
        std::vector<std::string> paths;
        std::string output;
    };
    const std::vector<Case> encrypt = {
        {{"/home/u/photo.jpg"}, "/home/u/photo.jpg.enc"},
        {{"/home/u/Documents"}, "/home/u/Documents.enc"},
        {{"/home/u/Documents/"}, "/home/u/Documents.enc"},
        {{"/home/u/a", "/tmp/b"}, "/home/u/archive.enc"},
        {{"/"}, "archive.enc"},
        {{"/", "/tmp"}, "archive.enc"},
        {{"notes"}, "notes.enc"},
        {{"/home/.."}, "/home/archive.enc"},
    };
    for (const Case& c : encrypt) {
        SCOPED_TRACE(c.paths.front());
        EXPECT_EQ(default_output_path(c.paths), c.output);
    }
    // default_decrypt_dir strips one final .enc and appends _dechiffre, so a.tar.enc keeps its
    // .tar. A name that is only .enc is kept whole rather than left empty, and a name without .enc
    // keeps all of it. The root gives a relative archive_dechiffre, and a relative archive stays
    // relative.
    const std::vector<std::pair<std::string, std::string>> decrypt = {
        {"/home/u/docs.enc", "/home/u/docs_dechiffre"},
        {"/home/u/a.tar.enc", "/home/u/a.tar_dechiffre"},
        {"/home/u/.enc", "/home/u/.enc_dechiffre"},
        {"/home/u/README", "/home/u/README_dechiffre"},
        {"/", "archive_dechiffre"},
        {"x.enc", "x_dechiffre"},
    };
    for (const auto& [archive, folder] : decrypt) {
        SCOPED_TRACE(archive);
        EXPECT_EQ(default_decrypt_dir(archive), folder);
    }
}

class DestTest : public testing::AppInScratchHome {
  protected:
    // The panel's state behind the properties. It is read to check what the properties do not
    // show, such as the kept name or the confirmed output.
    DestState& dest() { return *app_->bridge.dest; }
    void select(const std::vector<std::string>& paths) {
        // Puts the paths into the picker's selection, which dest_open reads to make its proposal.
        add_paths_to_selection(*app_->bridge.picker, paths);
    }
    fs::path make_file(const std::string& name) {
        const fs::path p = root_ / name;
        // The content does not matter; only the file's existence and name do.
        std::ofstream(p) << "x";
        return p;
    }
};

TEST_F(DestTest, OpeningProposesANameAndListsItsFolder) {
    const fs::path photo = make_file("photo.jpg");
    // other makes the listed folder hold two entries; its variable is otherwise unused.
    const fs::path other = make_file("other");
    struct Case {
        const char* name;
        std::vector<std::string> selection;
        bool encrypt;
        QString file_name;
        QString folder;
    };
    // With two items, the archive still lands in the first item's folder, the scratch home, not in
    // /tmp.
    const std::vector<Case> cases = {
        {"one file", {photo.string()}, true, "photo.jpg.enc", q(root_)},
        {"two items", {photo.string(), "/tmp"}, true, "archive.enc", q(root_)},
        {"decrypting", {photo.string()}, false, "photo_dechiffre", q(root_)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app for each case, so no proposal or confirmed output of an earlier case carries
        // over.
        app_ = std::make_unique<testing::StartedApp>(
            testing::start_app(engine_, StartupEnvironment{.home = root_.string()}));
        select(c.selection);
        app().set_encrypt_mode(c.encrypt);
        app().raise("dest_open");
        EXPECT_EQ(app().dest_file_name(), c.file_name);
        EXPECT_EQ(QString::fromStdString(dest().filename), c.file_name);
        EXPECT_EQ(app().dest_path(), c.folder);
        EXPECT_EQ(app().dest_error(), "");
        // The listed folder is the scratch home, holding photo.jpg and other.
        EXPECT_EQ(dest().entries->size(), 2);
    }
    (void)other;
}

TEST_F(DestTest, TheRootAloneIsProposedAsAnArchiveInTheRootPlaces) {
    select({"/"});
    app().raise("dest_open");
    EXPECT_EQ(app().dest_file_name(), "archive.enc");
    // The root has no parent to list, so the path and current dir are empty and the root places
    // are listed, starting with a drive row.
    EXPECT_EQ(app().dest_path(), "");
    EXPECT_EQ(dest().current_dir, "");
    ASSERT_GE(dest().entries->size(), 1);
    EXPECT_EQ(dest().entries->row(0)->kind, "Lecteur");
}

TEST_F(DestTest, OpeningWithAnEmptySelectionChangesNothing) {
    app().raise("dest_open");
    EXPECT_EQ(app().dest_file_name(), "");
    EXPECT_EQ(app().dest_path(), "");
    EXPECT_EQ(dest().entries->size(), 0);
}

TEST_F(DestTest, RowClicksTakeFileNamesAndDoubleClicksEnterFolders) {
    const fs::path photo = make_file("photo.jpg");
    make_file("old.enc");
    fs::create_directory(root_ / "sub");
    select({photo.string()});
    app().raise("dest_open");
    // Folders are listed before files: sub, then old.enc and photo.jpg, for three rows in all.
    ASSERT_EQ(dest().entries->row(0)->name, "sub");
    ASSERT_EQ(dest().entries->row(1)->name, "old.enc");

    // Clicking a folder row leaves the proposed name unchanged.
    app().raise("dest_row_clicked", 0);
    EXPECT_EQ(app().dest_file_name(), "photo.jpg.enc") << "a folder row";
    // -1 and 3 lie outside the three rows, so clicks and double clicks there are ignored.
    for (int outside : {-1, 3}) {
        app().raise("dest_row_clicked", outside);
        app().raise("dest_row_double_clicked", outside);
    }
    EXPECT_EQ(app().dest_file_name(), "photo.jpg.enc");
    EXPECT_EQ(dest().current_dir, root_.string());

    // Clicking a file row copies its name into both the property and the kept name.
    app().raise("dest_row_clicked", 1);
    EXPECT_EQ(app().dest_file_name(), "old.enc");
    EXPECT_EQ(dest().filename, "old.enc");
    app().raise("dest_row_double_clicked", 1);
    EXPECT_EQ(dest().current_dir, root_.string()) << "a file row is not entered";

    // Entering sub empties the listing but keeps old.enc as the name.
    app().raise("dest_row_double_clicked", 0);
    EXPECT_EQ(app().dest_path(), q(root_ / "sub"));
    EXPECT_EQ(dest().filename, "old.enc") << "the name is kept";
    EXPECT_EQ(dest().entries->size(), 0);
}

TEST_F(DestTest, ConfirmJoinsTheListedFolderAndTheNameAsTyped) {
    const fs::path photo = make_file("photo.jpg");
    select({photo.string()});
    app().raise("dest_open");
    // The listed folder is now /tmp, the folder every case below joins to.
    app().raise("dest_navigate", QStringLiteral("/tmp"));

    struct Case {
        QString typed;
        std::string output;
    };
    // A name that names no entry of the folder (blank, "." or "..", or one holding a "/")
    // confirms the empty path, refused by the jobs, never the folder, its parent or another one.
    const std::vector<Case> cases = {
        {"x.enc", "/tmp/x.enc"},
        {"", ""},
        {" \t", ""},
        {" spaced ", "/tmp/ spaced "},
        {".", ""},
        {"..", ""},
        {"a/b.enc", ""},
        {"/srv/abs.enc", ""},
        {"x.enc/", ""},
        {"...", "/tmp/..."},
        {" .", "/tmp/ ."},
        {".hidden", "/tmp/.hidden"},
    };
    // Names are not trimmed: ' spaced ' and ' .' are kept as typed. Only exactly '.' and '..' are
    // refused, so '...' is a name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        app().raise("dest_filename_edited", c.typed);
        // dest_filename_edited updates the kept name only; the property still holds the proposal.
        EXPECT_EQ(app().dest_file_name(), "photo.jpg.enc") << "edits are not written back";
        app().raise("dest_confirm");
        // Confirming always sets an output, even the empty one.
        ASSERT_TRUE(dest().output.has_value());
        EXPECT_EQ(*dest().output, c.output);
    }

    // Two steps up from /tmp reach / and then the root places, where the current dir is empty.
    app().raise("dest_go_up");
    app().raise("dest_go_up");
    ASSERT_EQ(dest().current_dir, "");
    app().raise("dest_filename_edited", QStringLiteral("here.enc"));
    app().raise("dest_confirm");
    EXPECT_EQ(*dest().output, "here.enc") << "from the root places, a relative path";
}

// The confirmed output is typed.enc in the scratch home, set before navigating to /tmp. Reopening
// resets the name to the proposal and the folder to the selection's, but leaves that output.
TEST_F(DestTest, OpeningAgainReplacesATypedNameAndKeepsTheOutput) {
    const fs::path photo = make_file("photo.jpg");
    select({photo.string()});
    app().raise("dest_open");
    app().raise("dest_filename_edited", QStringLiteral("typed.enc"));
    app().raise("dest_confirm");
    app().raise("dest_navigate", QStringLiteral("/tmp"));
    app().raise("dest_open");
    EXPECT_EQ(dest().filename, "photo.jpg.enc");
    EXPECT_EQ(app().dest_file_name(), "photo.jpg.enc");
    EXPECT_EQ(app().dest_path(), q(root_));
    EXPECT_EQ(dest().output, (root_ / "typed.enc").string());
}

TEST_F(DestTest, TypedPathsAndFailedListingsShowInTheErrorLine) {
    const fs::path photo = make_file("photo.jpg");
    select({photo.string()});
    app().raise("dest_open");
    // A path naming a file is refused with its own message.
    app().raise("dest_path_submitted", q(photo));
    EXPECT_EQ(app().dest_error(), "Ce chemin n'est pas un dossier.");
    // A missing path shows the system's text with its error number.
    app().raise("dest_path_submitted", q(root_ / "nope"));
    EXPECT_EQ(app().dest_error(), "Chemin introuvable : No such file or directory (os error 2)");
    // Navigating to a file fails to list it, and the folder shown stays the scratch home.
    app().raise("dest_navigate", q(photo));
    EXPECT_EQ(app().dest_error(), "Impossible d'ouvrir ce dossier : Not a directory (os error 20)");
    EXPECT_EQ(app().dest_path(), q(root_));
    // Submitted paths are trimmed before use, and a successful listing clears the error line.
    app().raise("dest_path_submitted", "  /tmp ");
    EXPECT_EQ(app().dest_path(), "/tmp");
    EXPECT_EQ(app().dest_error(), "");
}

// The panel says when the name is that of what the job would replace (a file, encrypting) or
// join (a folder, decrypting), as the name, the folder and the opening change it.
TEST_F(DestTest, ANameThatIsAlreadyThereIsSaidBeforeTheJob) {
    make_file("two.txt");
    make_file("one.txt.enc");
    fs::create_directory(root_ / "kept");
    fs::create_directory(root_ / "sub");
    make_file("sub/deeper.enc");
    // kept-link is a symbolic link to the kept folder, listed among the files.
    fs::create_directory_symlink(root_ / "kept", root_ / "kept-link");
    const fs::path archive = make_file("one.txt");
    struct Step {
        const char* action;  // "open", "edit", "click" (a row), "enter" (a row), "up"
        QString text;
        int row;
        bool exists;
    };
    // Rows of the folder: kept, sub, then the files kept-link (a link), one.txt, one.txt.enc,
    // two.txt.
    struct Mode {
        const char* name;
        bool encrypt;
        fs::path selected;
        std::vector<Step> steps;
    };
    // Encrypting, a file or a link counts as already there and a folder does not. Decrypting, a
    // folder or a link to one counts and a file does not. Names holding '/' or equal to '.' or
    // '..' never count. Entering sub makes deeper.enc count and two.txt not, and going up reverses
    // that.
    const Mode modes[] = {
        {"encrypting",
         true,
         archive,
         {
             {"open", {}, 0, true},  // one.txt.enc, last week's archive
             {"edit", "one.txt.en", 0, false},
             {"edit", "two.txt", 0, true},
             {"edit", "kept", 0, false},  // a folder: the job fails rather than replace it
             {"edit", "kept-link", 0, true},
             {"edit", ".", 0, false},
             {"edit", "sub/deeper.enc", 0, false},
             {"edit", "deeper.enc", 0, false},
             {"enter", {}, 1, true},  // sub holds deeper.enc
             {"edit", "two.txt", 0, false},
             {"up", {}, 0, true},
             {"edit", "new.enc", 0, false},
             {"click", {}, 4, true},  // one.txt.enc
         }},
        {"decrypting",
         false,
         root_ / "one.txt.enc",
         {
             {"open", {}, 0, false},  // one.txt_dechiffre
             {"edit", "kept", 0, true},
             {"edit", "kept-link", 0, true},  // restored into the folder it leads to
             {"edit", "two.txt", 0, false},   // a file: the job fails rather than replace it
             {"edit", "..", 0, false},
             {"edit", "sub", 0, true},
             {"enter", {}, 1, false},  // inside sub, no sub
             {"up", {}, 0, true},
             {"click", {}, 5, false},  // two.txt
         }},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        // A fresh app per mode, so the first mode's folder and name do not carry over.
        app_ = std::make_unique<testing::StartedApp>(
            testing::start_app(engine_, StartupEnvironment{.home = root_.string()}));
        select({mode.selected.string()});
        // The mode is set before the first step, whose dest_open proposes the name for that mode.
        app().set_encrypt_mode(mode.encrypt);
        for (const Step& step : mode.steps) {
            SCOPED_TRACE(std::string(step.action) + " " + step.text.toStdString());
            const std::string action = step.action;
            // Any action other than open, edit, click and enter goes up.
            if (action == "open") {
                app().raise("dest_open");
            } else if (action == "edit") {
                app().raise("dest_filename_edited", step.text);
            } else if (action == "click") {
                app().raise("dest_row_clicked", step.row);
            } else if (action == "enter") {
                app().raise("dest_row_double_clicked", step.row);
            } else {
                app().raise("dest_go_up");
            }
            // Checked after every step, so each change of name, folder or opening must update the
            // flag.
            EXPECT_EQ(app().dest_name_exists(), step.exists);
        }
    }
}

}  // namespace
}  // namespace kestrune::gui
