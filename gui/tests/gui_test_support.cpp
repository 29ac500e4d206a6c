#include "gui_test_support.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>

namespace kestrune::gui::testing {

StartedApp start_app(QQmlEngine& engine, const StartupEnvironment& env) {
    auto window = create_app(engine);
    if (!window) {
        std::fprintf(stderr, "App cannot be created: %s\n", qPrintable(window.error()));
        std::abort();
    }
    AppWindow app(window->get());
    Bridge bridge = start_bridge(app, env);
    return StartedApp{std::move(*window), app, std::move(bridge)};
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
