/*
 * Checks how the application starts and how its window takes drops. Each test starts a window on
 * the fixture's single QQmlEngine, so state held by the engine, such as the colour palette,
 * carries from one window to the next within a test. The tests cover the window's size and title,
 * its first screen and models, the start folder taken from HOME, and the demonstration variables
 * for screen, dark scheme and picker path, including how each value is parsed. They also check a
 * separate process started with a broken platform, dropped files on every screen, selection rules,
 * and handlers called after the window is destroyed. `shown_slots` tells which screen slots
 * currently hold a loaded item.
 */
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include "gui_test_support.h"
#include "list_models.h"
#include "startup.h"

namespace kestrune::gui {
namespace {

using testing::StartedApp;

// Searches the window's whole object tree by objectName and gives nullptr when no item has that
// name.
QQuickItem* find_item(const StartedApp& s, const char* name) {
    return s.window->findChild<QQuickItem*>(QString::fromLatin1(name));
}

// The slot's "item" property holds the screen it has loaded, so this is nullptr both when the slot
// is missing and when it is empty.
QQuickItem* slot_item(const StartedApp& s, const char* slot) {
    QQuickItem* loader = find_item(s, slot);
    return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
}

// The order here is the order in which `shown_slots` reports the slots.
const char* const kSlots[] = {"MainScreenSlot",  "FilePickerSlot",     "PasswordScreenSlot",
                              "DestinationSlot", "ProgressScreenSlot", "ResultScreenSlot",
                              "InfoScreenSlot"};

// Gives the names of the slots that hold an item, so a window showing one screen yields a
// one-element vector, and a screen number outside the range yields an empty one.
std::vector<std::string> shown_slots(const StartedApp& s) {
    std::vector<std::string> out;
    for (const char* slot : kSlots) {
        if (slot_item(s, slot) != nullptr) {
            out.push_back(slot);
        }
    }
    return out;
}

// Starting through this fixture keeps every window on `engine_`, which outlives each StartedApp
// made in a test body.
class StartupTest : public ::testing::Test {
  protected:
    // An unset home becomes "/", which is why the picker's start folder is "/" in the default
    // case.
    StartedApp start(StartupEnvironment env = {}) {
        if (!env.home) {
            env.home = "/";
        }
        return testing::start_app(engine_, env);
    }
    QQmlEngine engine_;
};

// Accepts one optional sign followed by ASCII digits within the int range, and leading zeros are
// allowed ("007" gives 7). Spaces, a decimal point, hex, a doubled sign, a lone sign, an empty
// string and a fullwidth digit are all rejected. 2147483648 is one past INT_MAX and is rejected;
// the minimum is written as -2147483647 - 1 because 2147483648 does not fit in an int literal.
TEST(ScreenNumber, SignedThirtyTwoBitDecimalsOnly) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"2", 2},
        {"+5", 5},
        {"-1", -1},
        {"0", 0},
        {"007", 7},
        {" 2", {}},
        {"2 ", {}},
        {"2.0", {}},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {"2147483647", 2147483647},
        {"2147483648", {}},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", {}},
        {"0x1", {}},
        {"+-1", {}},
        {"１", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_screen_number(QString::fromUtf8(text)), expected);
    }
}

TEST_F(StartupTest, OpensOnTheStartScreenWithTheBuiltInTexts) {
    StartedApp s = start();
    EXPECT_EQ(s.window->width(), 900);
    EXPECT_EQ(s.window->height(), 640);
    EXPECT_EQ(s.window->title(), QStringLiteral("Chiffrement de fichiers"));
    EXPECT_EQ(shown_slots(s), std::vector<std::string>{"MainScreenSlot"});
    EXPECT_EQ(s.app.engine_version(), QStringLiteral("2.1.0"));
    EXPECT_TRUE(s.app.app_licence_text().contains(QStringLiteral("Les auteurs de Kestrune")));
    auto* components = qobject_cast<ListModelBase*>(s.app.library_licences());
    ASSERT_NE(components, nullptr);
    // The components list has more than ten entries, and the first entry's name contains a space.
    EXPECT_GT(components->count(), 10);
    const QVariantMap first = components->get(0);
    EXPECT_TRUE(first.value("name").toString().contains(QLatin1Char(' ')));
    auto* paragraphs = qobject_cast<ListModelBase*>(s.app.licence_texts());
    ASSERT_NE(paragraphs, nullptr);
    EXPECT_GT(paragraphs->count(), 1000);
    EXPECT_TRUE(s.app.result_succeeded());
    EXPECT_TRUE(s.app.encrypt_mode());
    EXPECT_FALSE(s.app.dark_scheme());
    EXPECT_EQ(s.bridge.picker->current_dir, "/");
}

// An absent HOME falls back to "/", an empty one stays empty, and a byte that is not UTF-8 is kept
// as it is. The picker and the destination chooser both receive the same folder.
TEST_F(StartupTest, HomeGivesTheStartFolder) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/"}, {"", ""}, {"/home/u\xff", "/home/u\xff"}};
    for (const auto& [home, dir] : cases) {
        StartupEnvironment env;
        env.home = home;
        StartedApp s = testing::start_app(engine_, env);
        EXPECT_EQ(s.bridge.picker->current_dir, dir);
        EXPECT_EQ(s.bridge.dest->current_dir, dir);
    }
}

// A value that does not parse falls back to screen 0, while -1 parses and is kept as -1.
TEST_F(StartupTest, DemonstrationScreen) {
    const std::pair<const char*, int> cases[] = {{"2", 2},   {"+5", 5}, {"-1", -1},       {" 2", 0},
                                                 {"2.0", 0}, {"", 0},   {"2147483648", 0}};
    for (const auto& [value, screen] : cases) {
        SCOPED_TRACE(value);
        StartupEnvironment env;
        env.demo_screen = QString::fromUtf8(value);
        StartedApp s = start(env);
        EXPECT_EQ(s.app.current_screen(), screen);
    }
}

// Only the exact text "1" turns the dark scheme on; "true" and "01" leave it off.
TEST_F(StartupTest, DemonstrationDarkScheme) {
    const std::pair<std::optional<QString>, bool> cases[] = {
        {"1", true}, {"true", false}, {"01", false}, {"0", false}, {"", false}, {{}, false}};
    for (const auto& [value, dark] : cases) {
        SCOPED_TRACE(value.value_or("(absent)").toStdString());
        // The palette belongs to the engine and outlives each window: every case starts light.
        StartupEnvironment env;
        env.demo_dark = value;
        StartedApp t = start(env);
        EXPECT_EQ(t.app.dark_scheme(), dark);
        t.app.set_dark_scheme(false);
    }
    // Absent, the variable leaves the flag as it is.
    StartedApp first = start();
    first.app.set_dark_scheme(true);
    StartedApp second = start();
    EXPECT_TRUE(second.app.dark_scheme());
    second.app.set_dark_scheme(false);
}

// A picker path that is present but empty still opens the picker. With no screen given, the picker
// takes the main screen's slot; with screen 1, the password screen is shown in its place.
TEST_F(StartupTest, DemonstrationPickerPath) {
    struct Case {
        std::optional<QString> screen;
        std::vector<std::string> shown;
    };
    for (const Case& c : {Case{{}, {"FilePickerSlot"}}, Case{"1", {"PasswordScreenSlot"}}}) {
        StartupEnvironment env;
        env.demo_picker_path = QString();
        env.demo_screen = c.screen;
        StartedApp s = start(env);
        EXPECT_TRUE(s.app.picker_visible());
        EXPECT_EQ(shown_slots(s), c.shown);
    }
    StartedApp plain = start();
    EXPECT_FALSE(plain.app.picker_visible());
}

// "1\xff" is not valid UTF-8, and the value comes out absent rather than decoded. The variables
// are unset right after reading, so later tests see a clean environment.
TEST_F(StartupTest, DemonstrationVariablesAreReadAsUtf8) {
    ::setenv("KESTRUNE_GUI_DEMO_SCREEN", "4", 1);
    ::setenv("KESTRUNE_GUI_DEMO_DARK", "1\xff", 1);
    ::unsetenv("KESTRUNE_GUI_DEMO_PICKER_PATH");
    const StartupEnvironment env = StartupEnvironment::from_process();
    ::unsetenv("KESTRUNE_GUI_DEMO_SCREEN");
    ::unsetenv("KESTRUNE_GUI_DEMO_DARK");
    EXPECT_EQ(env.demo_screen, QStringLiteral("4"));
    EXPECT_FALSE(env.demo_dark);
    EXPECT_FALSE(env.demo_picker_path);
}

// The BOM is neither stripped nor treated as whitespace, so each value keeps it.
TEST_F(StartupTest, ALeadingByteOrderMarkIsPartOfTheValue) {
    const QString bom(QChar(0xFEFF));
    const std::string bom_bytes = "\xEF\xBB\xBF";
    ::setenv("KESTRUNE_GUI_DEMO_SCREEN", (bom_bytes + "2").c_str(), 1);
    ::setenv("KESTRUNE_GUI_DEMO_DARK", (bom_bytes + "1").c_str(), 1);
    ::setenv("KESTRUNE_GUI_DEMO_PICKER_PATH", (bom_bytes + "/").c_str(), 1);
    StartupEnvironment env = StartupEnvironment::from_process();
    ::unsetenv("KESTRUNE_GUI_DEMO_SCREEN");
    ::unsetenv("KESTRUNE_GUI_DEMO_DARK");
    ::unsetenv("KESTRUNE_GUI_DEMO_PICKER_PATH");
    EXPECT_EQ(env.demo_screen, bom + "2");
    EXPECT_EQ(env.demo_dark, bom + "1");
    EXPECT_EQ(env.demo_picker_path, bom + "/");
    // Present, so applied: neither a number nor "1", and a folder that does not exist.
    env.home = "/";
    StartedApp s = testing::start_app(engine_, env);
    EXPECT_EQ(s.app.current_screen(), 0);
    EXPECT_FALSE(s.app.dark_scheme());
    EXPECT_TRUE(s.app.picker_visible());
    EXPECT_EQ(s.app.picker_error(),
              "Impossible d'ouvrir ce dossier : No such file or directory (os error 2)");
}

// For screens 6, -1 and 1000 no slot loads anything, but the top bar stays visible.
TEST_F(StartupTest, ScreensOutsideTheRangeShowTheTopBarAloneAndInfoStillWorks) {
    for (int screen : {6, -1, 1000}) {
        SCOPED_TRACE(screen);
        StartedApp s = start();
        s.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(s.window.get()));
        s.app.set_current_screen(screen);
        EXPECT_TRUE(shown_slots(s).empty());
        EXPECT_TRUE(find_item(s, "TopBar")->isVisible());
        // The point (868, 32), that is 900 - 16 - 16 across, lies near the right end of the top
        // bar. Clicking there moves to screen 5, the info screen, from any of these states.
        QTest::mouseClick(s.window.get(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(900 - 16 - 16, 32));
        EXPECT_EQ(s.app.current_screen(), 5);
        EXPECT_EQ(shown_slots(s), std::vector<std::string>{"InfoScreenSlot"});
    }
}

// Runs the real binary with a platform plugin that does not exist. It must exit normally with code
// 1, write nothing to stdout, and write exactly one stderr line that begins with "Error: ",
// mentions the platform plugin and ends with a newline.
TEST(StartupFailure, BrokenPlatformEndsWithTheErrorLine) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "no-such-platform");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KESTRUNE_GUI_BINARY), {});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_TRUE(err.startsWith(QStringLiteral("Error: "))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("platform plugin"))) << err.toStdString();
    EXPECT_EQ(err.count(QStringLiteral("Error: ")), 1);
    EXPECT_TRUE(err.endsWith(QLatin1Char('\n')));
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
}

// Drops go through the window's own events, as a drag from another application does.
bool drop_urls(QQuickWindow* window, const QList<QUrl>& urls) {
    // The drop is sent only if the drag-enter was accepted, so a refused drag, such as one
    // carrying no URLs, returns false without a drop.
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(450, 400), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    if (!enter.isAccepted()) {
        return false;
    }
    QDropEvent drop(QPointF(450, 400), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    return drop.isAccepted();
}

// Turns each local path into a file URL before dropping.
bool drop_on(QQuickWindow* window, const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& p : paths) {
        urls << QUrl::fromLocalFile(p);
    }
    return drop_urls(window, urls);
}

// Drops on screens 0 to 5, on the picker over screen 0, and on the out-of-range screen -1. Each
// file is dropped twice, and the second drop must still be accepted but must not add a row.
TEST_F(StartupTest, DroppedFilesJoinTheSelectionOnEveryScreenOnce) {
    QTemporaryDir dir;
    StartedApp s = start();
    s.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s.window.get()));
    const SelectedItemModel& selection = *s.bridge.picker->selection;
    struct Place {
        int screen;
        bool picker;
    };
    // `n` both names the next file and, once incremented, gives the expected selection size.
    int n = 0;
    for (const Place p : {Place{0, false}, Place{0, true}, Place{1, false}, Place{2, false},
                          Place{3, false}, Place{4, false}, Place{5, false}, Place{-1, false}}) {
        SCOPED_TRACE(p.screen);
        s.app.set_current_screen(p.screen);
        s.app.set_picker_visible(p.picker);
        const QString path = dir.filePath(QStringLiteral("f%1.txt").arg(n++));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("hello");
        f.close();
        EXPECT_TRUE(drop_on(s.window.get(), {path}));
        EXPECT_TRUE(drop_on(s.window.get(), {path}));
        ASSERT_EQ(selection.size(), n);
        // The row's size text is "5 o", for the five bytes of "hello".
        EXPECT_EQ(selection.rows().back(), (SelectedItem{path, QFileInfo(path).fileName(), "5 o",
                                                         false, path.toStdString()}));
    }
    // A folder joins as a folder; a path that vanished, or a drag without files, adds nothing.
    EXPECT_TRUE(drop_on(s.window.get(), {dir.path()}));
    EXPECT_TRUE(selection.rows().back().is_dir);
    const int before = selection.size();
    // The drop itself is accepted, but a path that no longer exists adds no row.
    EXPECT_TRUE(drop_on(s.window.get(), {dir.filePath("gone")}));
    EXPECT_EQ(selection.size(), before);
    EXPECT_FALSE(drop_on(s.window.get(), {}));
}

// "%00" decodes to a NUL inside the local path. Neither that path nor the existing file "secret",
// whose name ends just before the NUL, may join the selection.
TEST_F(StartupTest, ADroppedPathHoldingANulIsSkipped) {
    QTemporaryDir dir;
    QFile secret(dir.filePath("secret"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    StartedApp s = start();
    const QUrl url(QUrl::fromLocalFile(dir.path()).toString() + "/secret%00.txt");
    ASSERT_TRUE(url.toLocalFile().contains(QChar(0)));
    drop_urls(s.window.get(), {url});
    EXPECT_EQ(s.bridge.picker->selection->size(), 0) << "not the file named before the NUL";
}

TEST_F(StartupTest, ADroppedFolderWithATrailingSlashIsNamedByItsLastComponent) {
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("dossier");
    StartedApp s = start();
    // The stored path keeps its trailing slash, but the name is taken from the last real
    // component, "dossier".
    EXPECT_TRUE(drop_on(s.window.get(), {dir.filePath("dossier") + "/"}));
    ASSERT_EQ(s.bridge.picker->selection->size(), 1);
    EXPECT_EQ(s.bridge.picker->selection->rows()[0].name, "dossier");
    EXPECT_EQ(s.bridge.picker->selection->rows()[0].path, dir.filePath("dossier") + "/");
}

// A path given twice adds one item. The same path with a trailing slash is a different string, so
// it becomes a second item.
TEST_F(StartupTest, TwoPathsOfOneDropAndTrailingSlashesAreItemsOfTheirOwn) {
    QTemporaryDir dir;
    StartedApp s = start();
    QDir(dir.path()).mkdir("d");
    const std::string d = dir.filePath("d").toStdString();
    add_paths_to_selection(*s.bridge.picker, {d, d, d + "/"});
    ASSERT_EQ(s.bridge.picker->selection->size(), 2);
    EXPECT_EQ(s.bridge.picker->selection->rows()[1].path, QString::fromStdString(d + "/"));
}

TEST_F(StartupTest, RemoveSelectedItemIgnoresRowsOutsideTheSelection) {
    QTemporaryDir dir;
    StartedApp s = start();
    std::vector<std::string> paths;
    for (const char* name : {"a", "b", "c"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        paths.push_back(dir.filePath(name).toStdString());
    }
    add_paths_to_selection(*s.bridge.picker, paths);
    const SelectedItemModel& selection = *s.bridge.picker->selection;
    // Indices -1, 3 and 1000 fall outside rows 0 to 2, and removing at them changes nothing.
    for (int index : {-1, 3, 1000}) {
        s.app.raise("remove_selected_item", index);
        EXPECT_EQ(selection.size(), 3);
    }
    // Removing row 1 ("b") moves "c" up into row 1.
    s.app.raise("remove_selected_item", 1);
    ASSERT_EQ(selection.size(), 2);
    EXPECT_EQ(selection.rows()[1].name, QStringLiteral("c"));
}

// `app` is a copy taken before the window is destroyed. Once the window is gone, setters do
// nothing and getters return the start values: screen 0 and a successful result.
TEST_F(StartupTest, HandlersDoNothingOnceTheWindowIsGone) {
    StartedApp s = start();
    AppWindow app = s.app;
    s.window.reset();
    EXPECT_FALSE(app.alive());
    app.set_current_screen(3);
    EXPECT_EQ(app.current_screen(), 0);
    EXPECT_TRUE(app.result_succeeded());
}

}  // namespace
}  // namespace kestrune::gui
