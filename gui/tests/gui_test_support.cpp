/*
 * Helpers shared by the GUI tests: starting the real App with its bridge, showing one QML element
 * alone in a window, telling offscreen platform notices from real warnings, reading whether a
 * process handles a signal, emptying a scratch folder and choosing the screenshot folder.
 * start_app aborts on failure, while show_element returns the toolkit's reason, so no test runs
 * against a half-created window.
 */
#include "gui_test_support.h"

#include <QDir>
#include <QQmlComponent>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "control_accessibility.h"
#include "secret_field_accessibility.h"

namespace kestrune::gui::testing {

StartedApp start_app(QQmlEngine& engine, const StartupEnvironment& env) {
    auto window = create_app(engine);
    if (!window) {
        std::fprintf(stderr, "App cannot be created: %s\n", qPrintable(window.error()));
        std::abort();
    }
    AppWindow app(window->get());
    // The AppWindow wraps the raw window pointer while the unique_ptr keeps ownership; both move
    // together into the returned struct.
    Bridge bridge = start_bridge(app, env);
    return StartedApp{std::move(*window), app, std::move(bridge)};
}

std::expected<ShownElement, QString> show_element(QQmlEngine& engine, const QString& type,
                                                  const QVariantMap& inputs, QSize size) {
    add_module_import_path(engine);
    ShownElement shown;
    // A QML window, as App is: its creation installs the toolkit's accessibility factory, which
    // the application's own must follow to be asked first.
    QQmlComponent window_component(&engine);
    window_component.setData("import QtQuick\nWindow {}\n", QUrl());
    shown.window.reset(qobject_cast<QQuickWindow*>(window_component.create()));
    if (!shown.window) {
        return std::unexpected(QStringLiteral("no window: ") + window_component.errorString());
    }
    // CppOwnership keeps the QML engine from deleting the window that the unique_ptr already owns.
    QQmlEngine::setObjectOwnership(shown.window.get(), QQmlEngine::CppOwnership);
    install_secret_field_accessibility();
    install_control_accessibility();

    QQmlComponent component(&engine);
    // The element comes from a one-line document importing the module, with the inputs set as
    // initial properties, so its bindings see them from the start.
    component.setData(QStringLiteral("import Kestrune\n%1 {}\n").arg(type).toUtf8(), QUrl());
    shown.item.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(inputs)));
    if (!shown.item) {
        return std::unexpected(type + QStringLiteral(" cannot be created: ") +
                               component.errorString());
    }
    QQmlEngine::setObjectOwnership(shown.item.get(), QQmlEngine::CppOwnership);
    shown.window->resize(size);
    // Parented to the content item and given the window's size, so the element fills it.
    shown.item->setParentItem(shown.window->contentItem());
    shown.item->setSize(size);
    shown.window->show();
    if (!QTest::qWaitForWindowExposed(shown.window.get())) {
        return std::unexpected(QStringLiteral("the window of %1 was never exposed").arg(type));
    }
    return shown;
}

bool is_platform_notice(QtMsgType type, const QString& text) {
    if (type != QtWarningMsg) {
        return false;
    }
    // The offscreen window has no size hints to pass on; a root session has no runtime folder.
    return text == QLatin1String("This plugin does not support propagateSizeHints()") ||
           text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"));
}

bool catches_signal(qint64 pid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            // SigCgt is a hexadecimal mask in which bit number - 1 is set when the signal is
            // caught: signal 15 tests bit 14, mask 0x4000. The offset 7 skips the "SigCgt:" label.
            const unsigned long long caught = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caught & (1ULL << (number - 1))) != 0;
        }
    }
    // A process that is gone, or a status without the line, reads as not catching.
    return false;
}

void empty_scratch(const std::filesystem::path& dir) {
    std::error_code ec;
    // Errors are ignored: the error_code overloads keep a missing folder or an entry that cannot
    // be removed from throwing.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

QString screenshot_folder() {
    QString folder = qEnvironmentVariable("KESTRUNE_SHOTS_DIR");
    if (folder.isEmpty()) {
        folder = QStringLiteral(KESTRUNE_DEFAULT_SHOTS_DIR);
    }
    QDir().mkpath(folder);
    return folder;
}

}  // namespace kestrune::gui::testing
