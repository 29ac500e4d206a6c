// Helpers of the password, job and road tests: finding and clicking the window's items, waiting
// for a job, and small file trees in temporary folders.
#pragma once

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "fast_kdf.h"
#include "gui_test_support.h"
#include "jobs.h"
#include "password_state.h"
#include "selection.h"

namespace kestrune::gui::testing {

// A password of score 4 and 20 characters.
inline constexpr const char* kGoodPassword = "correct-horse-battery-staple-42";

// Depth-first search in child order that tests a node before its children. It returns the first
// match, so an outer item wins over the items inside it. A null root gives null.
inline QQuickItem* find_item(QQuickItem* root, const std::function<bool(QQuickItem*)>& match) {
    if (root == nullptr) {
        return nullptr;
    }
    if (match(root)) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = find_item(child, match)) {
            return found;
        }
    }
    return nullptr;
}

// Matches objectName anywhere under the content item, whether visible or not.
inline QQuickItem* find_named(QQuickWindow* window, const QString& name) {
    return find_item(window->contentItem(),
                     [&](QQuickItem* item) { return item->objectName() == name; });
}

// The outermost visible item showing `text`: a push button, or a text inside a clickable card.
inline QQuickItem* find_button(QQuickWindow* window, const QString& text) {
    // Hidden items are never returned, but their children are still searched.
    return find_item(window->contentItem(), [&](QQuickItem* item) {
        return item->isVisible() && item->property("text").toString() == text;
    });
}

// The ASSERT returns only from this helper, so the caller goes on after a null item unless it
// checks for a fatal failure.
inline void click(QQuickWindow* window, QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    // The centre is mapped to scene coordinates because the mouse event is sent to the window, not
    // to the item.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    // Lets queued events and bindings run before the caller reads the state.
    QCoreApplication::processEvents();
}

inline void type_into(QQuickWindow* window, QQuickItem* field, const QString& text) {
    // The click gives the field focus, so the key clicks that follow go into it.
    click(window, field);
    for (const QChar c : text) {
        QTest::keyClick(window, c.toLatin1());
    }
    QCoreApplication::processEvents();
}

// Polls the current screen, processing events, until it matches or the timeout passes. Returns
// false on timeout.
inline bool wait_for_screen(const AppWindow& app, ScreenId screen, int timeout_ms = 20000) {
    return QTest::qWaitFor([&] { return app.current_screen() == static_cast<int>(screen); },
                           timeout_ms);
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    // Creates the parent folders first, so a file deep in a new tree can be written in one call.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    // Reads the whole file as bytes. A missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Relative path → content ("/" for a folder).
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    // Keys are paths relative to root. The map's ordering makes two trees with the same content
    // compare equal, whatever order the walk visited them in.
    std::map<std::string, std::string> tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = std::filesystem::relative(e.path(), root).string();
        tree[rel] = e.is_directory() ? "/" : read_file(e.path());
    }
    return tree;
}

// Deterministic: the same size and seed always give the same bytes. Each byte is the low 8 bits of
// the state after a shift-and-xor step.
inline std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // For seed 0 the state starts at 1. A state of 0 would stay 0 through every shift and give
    // all-zero bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
    }
    return bytes;
}

// Names beginning with the engine's temporary prefixes, anywhere under `root`.
inline std::vector<std::string> leftover_temporaries(const std::filesystem::path& root) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(kTempFilePrefix) || name.starts_with(kTempDirPrefix)) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

// The real App with the real bridge, offscreen, quick key derivation.
class AppFixture : public ::testing::Test {
  protected:
    // Each test gets a fresh temporary home. The key derivation parameters are replaced with
    // kFastKdf before any job runs.
    void SetUp() override {
        ASSERT_TRUE(scratch_.isValid());
        StartupEnvironment env;
        env.home = scratch_.path().toStdString();
        started_ = std::make_unique<StartedApp>(start_app(engine_, env));
        // Set after start-up, so it overrides whatever start_app put there and applies to every
        // job of the test.
        started_->bridge.encryption->kdf_params = kFastKdf;
        started_->window->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        // A job still running would post to a window that is gone; its outcome is then dropped.
        (void)QTest::qWaitFor([&] { return !started_->bridge.encryption->running; }, 20000);
        // Destroys the App before emptying the folder it used.
        started_.reset();
        empty_scratch(dir());
    }

    AppWindow& app() { return started_->app; }
    QQuickWindow* window() { return started_->window.get(); }
    Bridge& bridge() { return started_->bridge; }
    std::filesystem::path dir() const { return scratch_.path().toStdString(); }

    void select(const std::vector<std::filesystem::path>& paths) {
        std::vector<std::string> texts;
        for (const auto& p : paths) {
            texts.push_back(p.string());
        }
        // Adds paths the way the picker's validation does, without going through a listing.
        add_paths_to_selection(*bridge().picker, texts);
    }
    void clear_selection() {
        // Always removes row 0, since each removal moves the remaining rows up.
        while (bridge().picker->selection->size() > 0) {
            bridge().picker->selection->remove_row(0);
        }
    }
    // As the start screen's mode buttons do.
    void choose_mode(bool encrypt) {
        // Sets the mode, then notifies the handlers, then switches the screen, in the same order
        // as the mode buttons.
        app().set_encrypt_mode(encrypt);
        app().raise("mode_changed");
        app().set_current_screen(ScreenId::Password);
    }
    void enter_password(const QString& password, const QString& confirm) {
        app().raise("password_edited", password);
        app().raise("confirm_edited", confirm);
    }
    // Starts the job of the current mode, as "Enregistrer" does, and waits for its end.
    void run_job(const std::optional<std::filesystem::path>& output = std::nullopt) {
        // Without an output, the job uses whatever the destination already holds from an earlier
        // step.
        if (output) {
            bridge().dest->output = output->string();
        }
        app().set_current_screen(ScreenId::Progress);
        // Starts the job of the mode that App reports, and waits for the result screen with the
        // default 20 s limit.
        app().raise(app().encrypt_mode() ? "start_encryption" : "start_decryption");
        ASSERT_TRUE(wait_for_screen(app(), ScreenId::Result));
    }
    std::filesystem::path encrypt(const std::vector<std::filesystem::path>& inputs,
                                  const std::filesystem::path& output) {
        // Clears the selection first, so inputs from earlier calls are not encrypted too.
        clear_selection();
        select(inputs);
        choose_mode(true);
        enter_password(kGoodPassword, kGoodPassword);
        run_job(output);
        EXPECT_TRUE(app().result_succeeded()) << app().result_message().toStdString();
        return output;
    }

    QTemporaryDir scratch_;
    QQmlEngine engine_;
    std::unique_ptr<StartedApp> started_;
};

}  // namespace kestrune::gui::testing
