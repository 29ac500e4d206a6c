#include "gui_test_support.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
            const unsigned long long caught = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caught & (1ULL << (number - 1))) != 0;
        }
    }
    return false;
}

void empty_scratch(const std::filesystem::path& dir) {
    std::error_code ec;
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
