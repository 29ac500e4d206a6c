// Renders the start screen with and without a selection, in both schemes, into the screenshot
// folder for a look by eye, and checks the window's own colours in the images.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "gui_test_support.h"
#include "selection.h"

namespace kestrune::gui {
namespace {

TEST(Screenshots, StartScreenInBothSchemes) {
    QQmlEngine engine;
    QTemporaryDir dir;
    const QString folder = testing::screenshot_folder();
    StartupEnvironment env;
    env.home = "/";
    testing::StartedApp s = testing::start_app(engine, env);
    s.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s.window.get()));
    std::vector<std::string> paths;
    for (const char* name : {"rapport annuel 2025.pdf", "photos", "notes.txt"}) {
        const QString p = dir.filePath(QString::fromUtf8(name));
        if (QString::fromUtf8(name).contains('.')) {
            QFile f(p);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(std::strlen(name) * 1000, 'x'));
        } else {
            QDir().mkpath(p);
        }
        paths.push_back(p.toStdString());
    }
    for (bool dark : {false, true}) {
        s.app.set_dark_scheme(dark);
        for (bool with_selection : {false, true}) {
            if (with_selection) {
                add_paths_to_selection(*s.bridge.picker, paths);
            } else {
                while (s.bridge.picker->selection->remove_row(0)) {
                }
            }
            const QImage image = s.window->grabWindow();
            ASSERT_FALSE(image.isNull());
            const QString name = QStringLiteral("%1/start-%2-%3.png")
                                     .arg(folder, dark ? "dark" : "light")
                                     .arg(with_selection ? "selection" : "empty");
            EXPECT_TRUE(image.save(name));
            // Window background at the bottom left, top bar at the top left.
            EXPECT_EQ(image.pixelColor(4, image.height() - 4).name(), dark ? "#16171b" : "#f5f6f8");
            EXPECT_EQ(image.pixelColor(4, 4).name(), dark ? "#1f2126" : "#ffffff");
        }
    }
    s.app.set_dark_scheme(false);
}

}  // namespace
}  // namespace kestrune::gui
