// Pictures of both panels in both schemes, with a deep breadcrumb trail, an error line and a
// name already there, for looking at.
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui_test_support.h"
#include "selection.h"

namespace kestrune::gui {
namespace {

namespace fs = std::filesystem;

// The PNGs are saved under the screenshot folder for a person to look at. Only the assertions
// check state, so a picture that looks wrong still passes.
TEST(PanelShots, BothPanelsInBothSchemes) {
    const QString out = testing::screenshot_folder();
    QTemporaryDir dir;
    fs::path deep = dir.path().toStdString();
    // Eight nested parts with spaces and accents make a long breadcrumb trail.
    for (const char* part : {"Documents", "projets", "2026", "kestrune-essais-de-chiffrement",
                             "archives anciennes", "photos de vacances", "été", "montagne"}) {
        deep /= part;
    }
    fs::create_directories(deep / "sous-dossier");
    fs::create_directories(deep / "Zèbre");
    for (const char* name : {"photo.jpg", "notes.txt", "budget.ods",
                             "un nom de fichier beaucoup trop long pour tenir dans sa colonne "
                             "sans être raccourci.pdf"}) {
        // Each file gets 1536 bytes, so the listing has a non-zero size to show.
        std::ofstream(deep / name) << std::string(1536, 'x');
    }
    const QString deep_text = QString::fromStdString(deep.string());

    QQmlEngine engine;
    testing::StartedApp started = testing::start_app(engine, {.home = deep.string()});
    AppWindow& app = started.app;
    started.window->show();
    // Waits up to ten seconds for the content item to be laid out with a width of at least one.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return started.window->contentItem()->width() >= 1; }, 10000));

    for (const bool dark : {false, true}) {
        const QString scheme = dark ? "dark" : "light";
        app.set_dark_scheme(dark);

        app.set_current_screen(ScreenId::Main);
        app.set_picker_visible(true);
        app.raise("picker_open");
        app.raise("picker_row_pointer", 0, false, false);
        app.raise("picker_row_pointer", 4, false, true);
        // Submitting the path of a file rather than a folder must leave an error line in the
        // picker, which the next line checks.
        app.raise("picker_path_submitted", deep_text + "/photo.jpg");
        ASSERT_FALSE(app.picker_error().isEmpty());
        EXPECT_TRUE(started.window->grabWindow().save(out + "/panels-picker-" + scheme + ".png"));

        app.set_picker_visible(false);
        add_paths_to_selection(*started.bridge.picker, {(deep / "photo.jpg").string()});
        // The light pictures show encrypt mode and the dark ones decrypt mode.
        app.set_encrypt_mode(!dark);
        app.set_current_screen(ScreenId::Destination);
        app.raise("dest_open");
        // A name already there: the file notes.txt, the folder Zèbre.
        const QString there = dark ? QStringLiteral("Zèbre") : QStringLiteral("notes.txt");
        app.set_dest_file_name(there);
        // The name is set on the field and also raised as an edit, so dest_name_exists is computed
        // for it. The light pass uses a file for the name, the dark pass a folder.
        app.raise("dest_filename_edited", there);
        ASSERT_TRUE(app.dest_name_exists());
        // Navigating to a file must set the destination error line before the picture is taken.
        app.raise("dest_navigate", deep_text + "/notes.txt");
        ASSERT_FALSE(app.dest_error().isEmpty());
        EXPECT_TRUE(
            started.window->grabWindow().save(out + "/panels-destination-" + scheme + ".png"));
    }
}

}  // namespace
}  // namespace kestrune::gui
