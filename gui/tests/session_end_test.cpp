// The session's end: SIGTERM, SIGINT and SIGHUP close the window, so that a job still running
// leaves nothing behind, as when the user closes the window.
#include <signal.h>
#include <unistd.h>

#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "pipeline.h"
#include "road_support.h"
#include "session_end.h"

namespace kestrune::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SessionSignal {
    int number;
    const char* name;
};
constexpr SessionSignal kSessionSignals[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Whether the process has a handler for every session signal.
bool catches_session_signals(qint64 pid) {
    return std::ranges::all_of(
        kSessionSignals, [pid](const SessionSignal& s) { return catches_signal(pid, s.number); });
}

// The engine's temporaries directly in `folder`; an entry that vanishes meanwhile is no error.
bool holds_a_temporary(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kTempFilePrefix) || name.starts_with(kTempDirPrefix)) {
            return true;
        }
    }
    return false;
}

TEST(SessionEnd, TheApplicationEndsOnEachSignalAsWhenItsWindowCloses) {
    QTemporaryDir home;
    for (const SessionSignal& s : kSessionSignals) {
        SCOPED_TRACE(s.name);
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", home.path());
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(KESTRUNE_GUI_BINARY), {});
        const Reap reap{app};
        ASSERT_TRUE(app.waitForStarted(10000));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!catches_session_signals(app.processId())) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no handler was installed";
            ::usleep(1000);
        }
        ASSERT_EQ(::kill(static_cast<pid_t>(app.processId()), s.number), 0);
        EXPECT_TRUE(app.waitForFinished(2000));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0);
        EXPECT_TRUE(app.readAllStandardError().isEmpty());
    }
}

using SessionEndChild = AppFixture;

// The child: the real window and bridge decrypting, under the event loop main runs, until a
// session signal arrives; then the end main has after its loop.
TEST_F(SessionEndChild, DISABLED_SignalDuringDecryption) {
    const char* where = std::getenv("KESTRUNE_SIGNAL_TEST_DIR");
    ASSERT_NE(where, nullptr);
    const fs::path root = where;
    clear_selection();
    select({root / "in.enc"});
    choose_mode(false);
    app().raise("password_edited", QString(kGoodPassword));
    bridge().dest->output = (root / "restored").string();
    app().set_current_screen(ScreenId::Progress);
    app().raise("start_decryption");
    ASSERT_TRUE(bridge().encryption->running);
    run_window(*window());
    // The process ends without destructors: the fixture's own folder goes first.
    std::error_code ec;
    fs::remove_all(dir(), ec);
    end_process_if_job_running(*bridge().encryption, 0);
    FAIL() << "the job had ended before the signal";
}

TEST(SessionEnd, ASignalDuringADecryptionRemovesItsPlaintextAndEndsTheProcess) {
    QTemporaryDir scratch;
    const fs::path root = scratch.path().toStdString();
    write_file(root / "in" / "data.bin", pseudo_random_bytes(64 << 20, 6));
    const std::vector<fs::path> inputs{root / "in"};
    ASSERT_TRUE(encrypt_paths_with_progress(inputs, root / "in.enc", SecretString(kGoodPassword),
                                            kFastKdf, {}));
    for (const SessionSignal& s : kSessionSignals) {
        SCOPED_TRACE(s.name);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KESTRUNE_SIGNAL_TEST_DIR", QString::fromStdString(root.string()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=SessionEndChild.DISABLED_SignalDuringDecryption",
                     "--gtest_also_run_disabled_tests"});
        const Reap reap{child};
        ASSERT_TRUE(child.waitForStarted(10000));
        // The extraction folder, beside the destination, holds plaintext from here on.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!holds_a_temporary(root)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job made no temporary";
            ASSERT_EQ(child.state(), QProcess::Running) << child.readAllStandardOutput().data();
            ::usleep(500);
        }
        ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), s.number), 0);
        EXPECT_TRUE(child.waitForFinished(2000)) << "more than 2 s after the signal";
        child.waitForFinished(30000);
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
        EXPECT_EQ(leftover_temporaries(root), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(root / "restored"));
    }
}

}  // namespace
}  // namespace kestrune::gui::testing
