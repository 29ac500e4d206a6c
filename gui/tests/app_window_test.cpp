// The facade checks, when it is made, that App has every property and signal it binds.
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

#include "app_window.h"

namespace kestrune::gui {
namespace {

// App.qml from the source tree with one text replaced, created as the module's own App.
std::unique_ptr<QQuickWindow> app_with(QQmlEngine& engine, const QString& from, const QString& to) {
    QFile file(QStringLiteral(KESTRUNE_SOURCE_DIR "/gui/ui/App.qml"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(from));
    text.replace(from, to);
    add_module_import_path(engine);
    QQmlComponent component(&engine);
    component.setData(text.toUtf8(), QUrl(QStringLiteral("qrc:/Kestrune/App.qml")));
    auto* window = qobject_cast<QQuickWindow*>(component.create());
    EXPECT_NE(window, nullptr) << component.errorString().toStdString();
    return std::unique_ptr<QQuickWindow>(window);
}

struct Rename {
    const char* from;
    const char* to;
    const char* missing;
};

const Rename kRenames[] = {
    {"property string result_title", "property string result_heading", "result_title"},
    {"signal dest_confirm\n", "signal dest_confirmed\n", "dest_confirm"},
};

TEST(AppWindowNames, ARenamedPropertyOrSignalOfAppIsNamed) {
    for (const Rename& r : kRenames) {
        SCOPED_TRACE(r.from);
        QQmlEngine engine;
        const auto window = app_with(engine, r.from, r.to);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(missing_app_names(*window), QStringList{r.missing});
    }
    QQmlEngine engine;
    const auto unchanged = app_with(engine, "Window {", "Window {");
    ASSERT_NE(unchanged, nullptr);
    EXPECT_TRUE(missing_app_names(*unchanged).isEmpty());
}

TEST(AppWindowNamesDeathTest, TheFacadeEndsTheProcessOnAMissingName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            QQmlEngine engine;
            const auto window = app_with(engine, kRenames[0].from, kRenames[0].to);
            AppWindow app(window.get());
        },
        "App lacks what the bridge binds: result_title");
}

}  // namespace
}  // namespace kestrune::gui
