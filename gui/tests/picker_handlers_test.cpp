// The file picker's handlers over the real App: listings, go-up, typed paths, the Control /
// Shift selection rules and validation into the selection.
#include <QQmlEngine>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "gui_test_support.h"
#include "picker_handlers.h"
#include "selection.h"

namespace kestrune::gui {
namespace {

namespace fs = std::filesystem;

// Creates or truncates the file and writes `size` 'x' bytes, so the default gives an empty file.
// The stream is a temporary, so the file is closed at the end of the statement.
void make_file(const fs::path& path, std::size_t size = 0) {
    std::ofstream(path) << std::string(size, 'x');
}

// Reads the picker state that the handlers write, through the bridge of the App started by the
// base fixture.
class PickerTest : public testing::AppInScratchHome {
  protected:
    PickerState& picker() { return *app_->bridge.picker; }

    // Indices of listing rows whose selected flag is set, in ascending order, so they compare
    // directly with a case's expected list.
    std::vector<int> marked_rows() {
        std::vector<int> marked;
        for (int i = 0; i < picker().entries->size(); ++i) {
            if (picker().entries->row(i)->selected) {
                marked.push_back(i);
            }
        }
        return marked;
    }
    // Listing names in the model's row order, which is the order the handlers produced.
    std::vector<QString> names() {
        std::vector<QString> out;
        for (const FileEntry& e : picker().entries->rows()) {
            out.push_back(e.name);
        }
        return out;
    }
    // Selection paths in the order they were added.
    std::vector<QString> selection_paths() {
        std::vector<QString> out;
        for (const SelectedItem& item : picker().selection->rows()) {
            out.push_back(item.path);
        }
        return out;
    }
};

// One pointer release on a row, with its modifier keys. A brace list such as {5, false, true} is a
// Shift click on row 5.
struct Click {
    int row;
    bool control = false;
    bool shift = false;
};

struct SelectionCase {
    const char* name;
    std::vector<Click> clicks;
    std::vector<int> marked;
};

// Eight empty files, f0 to f7, give rows 0 to 7, so rows 8 and -1 fall outside the listing.
TEST_F(PickerTest, ClickSequencesFollowTheControlShiftAndAnchorRules) {
    for (int i = 0; i < 8; ++i) {
        make_file(root_ / ("f" + std::to_string(i)));
    }
    // As a worked example: a plain click on 2 then Shift on 5 marks 2 to 5. A further Shift on 0
    // extends from the same anchor 2 and keeps the earlier range, giving 0 to 5. Control on the
    // marked row 2 unmarks it and anchors there, so Shift on 4 marks 2 to 4.
    const std::vector<SelectionCase> cases = {
        {"plain then Shift", {{2}, {5, false, true}}, {2, 3, 4, 5}},
        {"the range is added and the anchor stays",
         {{2}, {5, false, true}, {0, false, true}},
         {0, 1, 2, 3, 4, 5}},
        {"Control unmarks a marked row and anchors there",
         {{2}, {2, true}, {4, false, true}},
         {2, 3, 4}},
        {"Shift without an anchor marks one row and anchors it",
         {{3, false, true}, {5, false, true}},
         {3, 4, 5}},
        {"Shift with Control acts as Shift", {{1}, {3, true, true}}, {1, 2, 3}},
        {"Control adds single rows", {{1}, {3, true}, {5, true}}, {1, 3, 5}},
        {"a plain click on the only mark keeps it", {{4}, {4}}, {4}},
        {"a plain click clears the others", {{1}, {3, false, true}, {6}}, {6}},
        {"rows outside the listing are ignored", {{1}, {8}, {-1}, {-1, false, true}}, {1}},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reopening before each case gives every case the same start, with nothing marked and no
        // anchor.
        app().raise("picker_open");  // clears the marks and the anchor
        for (const Click& click : c.clicks) {
            app().raise("picker_row_pointer", click.row, click.control, click.shift);
        }
        EXPECT_EQ(marked_rows(), c.marked);
        // The count the window reads must agree with the model's flags.
        EXPECT_EQ(app().picker_selected_count(), static_cast<int>(c.marked.size()));
    }
}

TEST_F(PickerTest, OpeningListsTheLastFolderAndClearsTheMarks) {
    fs::create_directory(root_ / "Z");
    for (const char* name : {"b", "A", "c.txt", "B.txt"}) {
        make_file(root_ / name);
    }
    app().raise("picker_open");
    // Folders come first, then names sorted without regard to case: Z, then A, b, B.txt, c.txt.
    EXPECT_EQ(names(), (std::vector<QString>{"Z", "A", "b", "B.txt", "c.txt"}));
    EXPECT_EQ(app().picker_path(), q(root_));
    app().raise("picker_row_pointer", 1, false, false);
    ASSERT_EQ(app().picker_selected_count(), 1);
    // A second open, with row 1 still marked, must drop both the mark and the count.
    app().raise("picker_open");
    EXPECT_TRUE(marked_rows().empty());
    EXPECT_EQ(app().picker_selected_count(), 0);
}

// Validating copies the marked rows' paths into the selection and skips any already there.
// Cancelling adds nothing and does not clear the marks either, as the later validation shows by
// adding a and c.
TEST_F(PickerTest, ValidateAddsTheMarkedPathsOnceAndCancelAddsNothing) {
    for (const char* name : {"a", "b", "c"}) {
        make_file(root_ / name);
    }
    app().raise("picker_open");
    app().raise("picker_validate");
    EXPECT_TRUE(selection_paths().empty()) << "no marked row";

    app().raise("picker_row_pointer", 0, false, false);
    // Row 0 with a plain click, then row 2 with Control, so both are marked.
    app().raise("picker_row_pointer", 2, true, false);
    app().raise("picker_cancel");
    EXPECT_TRUE(selection_paths().empty());

    app().raise("picker_validate");
    const std::vector<QString> expected = {q(root_ / "a"), q(root_ / "c")};
    EXPECT_EQ(selection_paths(), expected);
    EXPECT_EQ(marked_rows(), (std::vector<int>{0, 2})) << "validating keeps the marks";
    // A second validation with the same marks must not add duplicates.
    app().raise("picker_validate");
    EXPECT_EQ(selection_paths(), expected) << "already in the selection";
}

// Go-up climbs from /home to /, then to an empty path that lists the root places under a single
// "Poste de travail" crumb. From the places, go-up does nothing.
TEST_F(PickerTest, GoUpLeadsToTheParentThenTheRootPlacesThenNowhere) {
    app().raise("picker_navigate", QStringLiteral("/home"));
    ASSERT_EQ(app().picker_path(), "/home");
    app().raise("picker_go_up");
    EXPECT_EQ(app().picker_path(), "/");
    EXPECT_EQ(picker().current_dir, "/");

    app().raise("picker_go_up");
    EXPECT_EQ(app().picker_path(), "");
    EXPECT_EQ(picker().current_dir, "");
    ASSERT_GE(picker().entries->size(), 1);
    EXPECT_EQ(picker().entries->row(0)->name, "Système de fichiers (/)");
    auto* crumbs = dynamic_cast<BreadcrumbModel*>(app().picker_breadcrumbs());
    ASSERT_NE(crumbs, nullptr);
    ASSERT_EQ(crumbs->size(), 1);
    EXPECT_EQ(crumbs->row(0)->label, "Poste de travail");

    // A mark on the places list shows that go-up from there did not list again: the count stays at
    // 1.
    app().raise("picker_row_pointer", 0, false, false);
    app().raise("picker_go_up");
    EXPECT_EQ(picker().current_dir, "");
    EXPECT_EQ(app().picker_selected_count(), 1) << "nothing was listed again";
}

// A typed path is trimmed of surrounding spaces and tabs before it is opened. A refused path only
// sets the error and leaves the listing as it was.
TEST_F(PickerTest, TypedPathsAreTrimmedAndChecked) {
    fs::create_directory(root_ / "inner");
    make_file(root_ / "inner" / "x");
    make_file(root_ / "file.txt");
    app().raise("picker_open");

    app().raise("picker_path_submitted", " \t" + q(root_ / "inner") + "  ");
    EXPECT_EQ(app().picker_path(), q(root_ / "inner"));
    EXPECT_EQ(names(), (std::vector<QString>{"x"}));
    EXPECT_EQ(app().picker_error(), "");

    struct Refused {
        QString text;
        QString error;
    };
    // A file is refused as not a folder. An empty or blank entry trims to nothing and fails the
    // same way as a missing path, with the system's error text after the colon.
    const std::vector<Refused> refused = {
        {q(root_ / "file.txt"), "Ce chemin n'est pas un dossier."},
        {"", "Chemin introuvable : No such file or directory (os error 2)"},
        {"   ", "Chemin introuvable : No such file or directory (os error 2)"},
        {q(root_ / "missing"), "Chemin introuvable : No such file or directory (os error 2)"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.text.toStdString());
        app().raise("picker_path_submitted", r.text);
        EXPECT_EQ(app().picker_error(), r.error);
        // The current folder and its listing stay unchanged after each refusal.
        EXPECT_EQ(app().picker_path(), q(root_ / "inner")) << "the listing is kept";
        EXPECT_EQ(names(), (std::vector<QString>{"x"}));
    }

    // Any successful listing clears the error left by the refusals.
    app().raise("picker_navigate", q(root_));
    EXPECT_EQ(app().picker_error(), "") << "a successful listing clears the error";
}

// A typed ".." is shown as the folder it opened, in both panels: the path field, the trail
// and go-up follow that folder, not the names typed before the "..".
TEST_F(PickerTest, APathTypedWithParentStepsShowsTheFolderItOpened) {
    // docs/sub exists so that both "docs/../inp" and "docs/sub/../../inp/" go through real folders
    // on their way to inp.
    fs::create_directories(root_ / "docs" / "sub");
    fs::create_directory(root_ / "inp");
    make_file(root_ / "inp" / "here");
    // The expected values are built from the canonical form of root_, because the state is checked
    // against the resolved folder.
    const fs::path home = fs::canonical(root_);
    // The expected trail is the places crumb, the root, one crumb per component of the canonical
    // home, then inp. For example, a home of /tmp/x gives Poste de travail, /, tmp, x, inp.
    std::vector<QString> trail = {"Poste de travail", "/"};
    for (const fs::path& part : home.relative_path()) {
        trail.push_back(q(part));
    }
    trail.push_back("inp");
    struct Panel {
        const char* name;
        const char* submit;
        // Pointers to AppWindow members let one loop read either panel's path and crumbs.
        QString (AppWindow::*path)() const;
        QObject* (AppWindow::*breadcrumbs)() const;
        BrowseState* state;
    };
    const Panel panels[] = {
        {"picker", "picker_path_submitted", &AppWindow::picker_path, &AppWindow::picker_breadcrumbs,
         app_->bridge.picker.get()},
        {"destination", "dest_path_submitted", &AppWindow::dest_path, &AppWindow::dest_breadcrumbs,
         app_->bridge.dest.get()},
    };
    for (const Panel& p : panels) {
        for (const QString& typed :
             {q(root_) + "/docs/../inp", q(root_) + "/docs/sub/../../inp/"}) {
            SCOPED_TRACE(std::string(p.name) + " " + typed.toStdString());
            // A leading space is added so that trimming is checked in both panels too.
            app().raise(p.submit, " " + typed);
            EXPECT_EQ(p.state->current_dir, (home / "inp").string());
            EXPECT_EQ((app().*p.path)(), q(home / "inp"));
            ASSERT_EQ(p.state->entries->size(), 1);
            EXPECT_EQ(p.state->entries->row(0)->path, q(home / "inp" / "here"));
            auto* crumbs = dynamic_cast<BreadcrumbModel*>((app().*p.breadcrumbs)());
            ASSERT_NE(crumbs, nullptr);
            std::vector<QString> labels;
            for (const BreadcrumbSegment& segment : crumbs->rows()) {
                labels.push_back(segment.label);
            }
            EXPECT_EQ(labels, trail);
            // The last crumb carries the resolved path, not the typed one.
            EXPECT_EQ(crumbs->rows().back().path, q(home / "inp"));
        }
        // Going up from inp must reach the home, not docs, because the state holds the resolved
        // folder.
        app().raise(p.name == std::string("picker") ? "picker_go_up" : "dest_go_up");
        EXPECT_EQ(p.state->current_dir, home.string()) << "up from the folder opened";
    }
}

// Navigating to a plain file fails with the system's error. The path, the folder, the marks and
// the count all stay as they were.
TEST_F(PickerTest, AFailedListingKeepsEverythingButTheError) {
    make_file(root_ / "plain");
    app().raise("picker_open");
    app().raise("picker_row_pointer", 0, false, false);
    app().raise("picker_navigate", q(root_ / "plain"));
    EXPECT_EQ(app().picker_error(),
              "Impossible d'ouvrir ce dossier : Not a directory (os error 20)");
    EXPECT_EQ(app().picker_path(), q(root_));
    EXPECT_EQ(picker().current_dir, root_.string());
    EXPECT_EQ(marked_rows(), (std::vector<int>{0}));
    EXPECT_EQ(app().picker_selected_count(), 1);
    // The anchor survived as well.
    app().raise("picker_row_pointer", 0, false, true);
    EXPECT_EQ(marked_rows(), (std::vector<int>{0}));
}

// Rows are d0, d1, d2, file, link: the link to a folder is sorted among the files.
TEST_F(PickerTest, DoubleClickOpensAFolderAndItsSecondReleaseSelectsInTheNewListing) {
    for (const char* name : {"d0", "d1", "d2"}) {
        fs::create_directory(root_ / name);
    }
    for (const char* name : {"a", "b", "c"}) {
        make_file(root_ / "d1" / name);
    }
    make_file(root_ / "file");
    fs::create_directory_symlink(root_ / "d0", root_ / "link");
    app().raise("picker_open");
    ASSERT_EQ(names(), (std::vector<QString>{"d0", "d1", "d2", "file", "link"}));

    // Rows 3 and 4 are the plain file and the link to d0. Double-clicking either leaves the
    // current folder unchanged.
    for (int file_row : {3, 4}) {
        app().raise("picker_row_double_clicked", file_row);
        EXPECT_EQ(picker().current_dir, root_.string()) << "a file row, or a link, is not entered";
    }
    // Row 7 is past the five rows and is ignored.
    app().raise("picker_row_double_clicked", 7);
    EXPECT_EQ(picker().current_dir, root_.string());

    // What a double click on row 1 reports: release, double click, release.
    app().raise("picker_row_pointer", 1, false, false);
    // The double click enters d1 between the two releases, so the second release lands on row 1 of
    // d1's listing, which is file b.
    app().raise("picker_row_double_clicked", 1);
    app().raise("picker_row_pointer", 1, false, false);
    EXPECT_EQ(picker().current_dir, (root_ / "d1").string());
    EXPECT_EQ(marked_rows(), (std::vector<int>{1}));
    EXPECT_EQ(app().picker_selected_count(), 1);
    app().raise("picker_row_pointer", 2, false, true);
    // Shift on row 2 marks rows 1 and 2, so the second release also set the anchor in the new
    // listing.
    EXPECT_EQ(marked_rows(), (std::vector<int>{1, 2})) << "row 1 became the anchor";
}

TEST_F(PickerTest, ALinkToAFolderJoinsTheSelectionAsAFolder) {
    fs::create_directory(root_ / "target");
    fs::create_directory_symlink(root_ / "target", root_ / "link");
    app().raise("picker_open");
    ASSERT_EQ(names(), (std::vector<QString>{"target", "link"}));
    // The link is listed as not a folder, yet validating records it in the selection as a folder.
    EXPECT_FALSE(picker().entries->row(1)->is_dir);
    app().raise("picker_row_pointer", 1, false, false);
    app().raise("picker_validate");
    ASSERT_EQ(picker().selection->size(), 1);
    EXPECT_EQ(picker().selection->row(0)->path, q(root_ / "link"));
    EXPECT_TRUE(picker().selection->row(0)->is_dir);
}

// Names holding bytes that are not valid UTF-8 show U+FFFD in their text, while listing, selecting
// and entering still work on the real bytes.
TEST_F(PickerTest, NamesThatAreNotUtf8AreShownReplacedAndKeepTheirBytes) {
    const std::string folder = "dossier \xe9t\xe9";
    fs::create_directory(root_ / folder);
    make_file(root_ / folder / "inside");
    // Two files whose names differ only in bytes that are not UTF-8: one display text.
    make_file(root_ / "caf\xe9.txt", 3);
    // Sizes 3 and 4 are the only thing that tells the two rows apart once their texts are
    // replaced.
    make_file(root_ / "caf\xe8.txt", 4);
    app().raise("picker_open");
    const QString shown = QStringLiteral("caf\uFFFD.txt");
    ASSERT_EQ(names(),
              (std::vector<QString>{QStringLiteral("dossier \uFFFDt\uFFFD"), shown, shown}));
    // The path text carries the replacement character as well, so the checks below use the sizes
    // to tell the two files apart.
    EXPECT_EQ(picker().entries->row(1)->path, q(root_) + "/" + shown);

    app().raise("picker_row_pointer", 1, false, false);
    app().raise("picker_row_pointer", 2, true, false);
    app().raise("picker_validate");
    ASSERT_EQ(picker().selection->size(), 2) << "both files, each by its own bytes";
    std::set<QString> sizes;
    for (const SelectedItem& item : picker().selection->rows()) {
        EXPECT_EQ(item.name, shown);
        EXPECT_EQ(item.path, q(root_) + "/" + shown);
        sizes.insert(item.size);
    }
    // Sizes are shown with their unit. A set is used because the order of the selection is not
    // checked here.
    EXPECT_EQ(sizes, (std::set<QString>{"3 o", "4 o"}));
    app().raise("picker_validate");
    // Both entries count as already present even though their texts are equal.
    EXPECT_EQ(picker().selection->size(), 2) << "already in the selection";

    // Row 0 is the folder. Entering it must list "inside" with no error.
    app().raise("picker_row_double_clicked", 0);
    EXPECT_EQ(picker().current_dir, (root_ / folder).string());
    EXPECT_EQ(names(), (std::vector<QString>{"inside"}));
    EXPECT_EQ(app().picker_error(), "");
    app().raise("picker_go_up");
    EXPECT_EQ(picker().current_dir, root_.string());
}

// A breadcrumb reports its path as display text; the folder it opens is the one its trail was
// made from, by its bytes, in both panels.
TEST_F(PickerTest, BreadcrumbsOfFoldersNamedInBytesThatAreNotUtf8OpenThem) {
    const std::string outer = "dossier \xe9t\xe9";
    const std::string inner = "sous \xff";
    fs::create_directories(root_ / outer / inner);
    make_file(root_ / outer / inner / "inside");
    make_file(root_ / outer / "beside");
    struct Panel {
        const char* name;
        const char* navigate;
        const char* double_click;
        QObject* (AppWindow::*breadcrumbs)() const;
        BrowseState* state;
    };
    const Panel panels[] = {
        {"picker", "picker_navigate", "picker_row_double_clicked", &AppWindow::picker_breadcrumbs,
         app_->bridge.picker.get()},
        {"destination", "dest_navigate", "dest_row_double_clicked", &AppWindow::dest_breadcrumbs,
         app_->bridge.dest.get()},
    };
    for (const Panel& p : panels) {
        SCOPED_TRACE(p.name);
        app().raise(p.navigate, q(root_));
        // In root_, the only folder is outer, at row 0. Inside outer, inner is row 0 because
        // folders come before the file beside.
        app().raise(p.double_click, 0);
        ASSERT_EQ(p.state->current_dir, (root_ / outer).string());
        app().raise(p.double_click, 0);
        ASSERT_EQ(p.state->current_dir, (root_ / outer / inner).string());
        // What a click on the segment at `from_end` (0: the last one) reports.
        const auto crumb_path = [&](int from_end) {
            auto* crumbs = dynamic_cast<BreadcrumbModel*>((app().*p.breadcrumbs)());
            EXPECT_NE(crumbs, nullptr);
            // Segments are counted from the end: 0 is the current folder, 1 is its parent.
            return crumbs == nullptr ? QString() : crumbs->row(crumbs->size() - 1 - from_end)->path;
        };
        // The reported path is display text, with each byte that is not UTF-8 replaced. The steps
        // below navigate with that text and expect the real folders.
        EXPECT_EQ(crumb_path(0), q(root_) + QStringLiteral("/dossier \uFFFDt\uFFFD/sous \uFFFD"));
        struct Step {
            int from_end;
            fs::path opened;
        };
        // The last crumb reopens inner, and its parent crumb opens outer. Then outer's own last
        // crumb reopens outer, and its parent opens root_. The trail is rebuilt after each step.
        const Step steps[] = {
            {0, root_ / outer / inner}, {1, root_ / outer}, {0, root_ / outer}, {1, root_}};
        for (const Step& s : steps) {
            app().raise(p.navigate, crumb_path(s.from_end));
            EXPECT_EQ(p.state->current_dir, s.opened.string());
            EXPECT_EQ(p.name == std::string("picker") ? app().picker_error() : app().dest_error(),
                      "");
        }
        // The listing of root_ still holds outer by its bytes, since entering row 0 reaches it.
        app().raise(p.double_click, 0);
        EXPECT_EQ(p.state->current_dir, (root_ / outer).string()) << "the listing has its bytes";
    }
}

// Works on a model alone. toggle_single sets the flag to the given value rather than flipping it,
// and ignores rows outside 0 to size - 1.
TEST(PickerRows, ToggleSingleSetsTheFlagAndCountSelectedCountsIt) {
    FileEntryModel rows({FileEntry{.name = "a"}, FileEntry{.name = "b"}, FileEntry{.name = "c"}});
    toggle_single(rows, 1, true);
    toggle_single(rows, 1, true);
    EXPECT_TRUE(rows.row(1)->selected) << "it sets, it does not invert";
    toggle_single(rows, 3, true);
    toggle_single(rows, -1, true);
    EXPECT_EQ(count_selected(rows), 1);
    toggle_single(rows, 1, false);
    EXPECT_EQ(count_selected(rows), 0);
}

}  // namespace
}  // namespace kestrune::gui
