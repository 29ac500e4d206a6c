// Shared by the bridge tests and the QML test runner: the real App with the real bridge.
#pragma once

#include <QAccessible>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>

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

// One element of the module created alone, with its inputs, filling a window of its own, shown.
// The item goes before the window.
struct ShownElement {
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> item;
};

// The toolkit's reason when the element cannot be created or its window is never exposed.
std::expected<ShownElement, QString> show_element(QQmlEngine& engine, const QString& type,
                                                  const QVariantMap& inputs,
                                                  QSize size = QSize(900, 584));

// A message of the offscreen platform itself, which says nothing about the application.
bool is_platform_notice(QtMsgType type, const QString& text);

// Ends a process a failed check left running.
struct Reap {
    QProcess& process;
    ~Reap() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
};

// Whether the process has a handler for the signal, read from its status.
bool catches_signal(qint64 pid, int number);

// Where the screenshots go: the folder KESTRUNE_SHOTS_DIR names, else one in the build tree.
// Created if missing.
QString screenshot_folder();

// Empties a scratch folder by its bytes: QTemporaryDir removes by display text, which cannot
// name entries whose names are not UTF-8, and warns about them.
void empty_scratch(const std::filesystem::path& dir);

// A started App whose HOME is a fresh temporary folder, for the bridge tests.
class AppInScratchHome : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.path().toStdString();
        StartupEnvironment env;
        env.home = root_;
        app_ = std::make_unique<StartedApp>(start_app(engine_, env));
    }
    void TearDown() override { empty_scratch(root_); }

    AppWindow& app() { return app_->app; }
    static QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

    QQmlEngine engine_;
    QTemporaryDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<StartedApp> app_;
};

// The same with the window shown, for tests that ask the toolkit's accessibility, which they
// turn on once their screen exists and which is turned off again after each.
class ShownAppInScratchHome : public AppInScratchHome {
  protected:
    void SetUp() override {
        AppInScratchHome::SetUp();
        app_->window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app_->window.get()));
    }
    void TearDown() override {
        QAccessible::setActive(false);
        AppInScratchHome::TearDown();
    }

    QQuickWindow* window() { return app_->window.get(); }
};

}  // namespace kestrune::gui::testing
