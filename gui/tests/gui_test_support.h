// Shared by the bridge tests and the QML test runner: the real App with the real bridge.
#pragma once

#include <QQmlEngine>
#include <QQuickWindow>

#include <memory>

#include "app_window.h"
#include "startup.h"

namespace kestrune::gui::testing {

// One App window with the bridge started on it, as main does before the event loop.
struct StartedApp {
    std::unique_ptr<QQuickWindow> window;
    AppWindow app;
    Bridge bridge;
};

// Creates App on the engine and starts the bridge; aborts the test on a creation error.
StartedApp start_app(QQmlEngine& engine, const StartupEnvironment& env);

}  // namespace kestrune::gui::testing
