// kestrune_gui: selects the window backend, creates App, runs the start-up sequence and the
// event loop. Standard error carries one thing only: "Error: " and the toolkit's text when
// start-up or the event loop fails, after which the process ends with status 1.
#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickStyle>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "app_window.h"
#include "jobs.h"
#include "session_end.h"
#include "startup.h"

Q_IMPORT_QML_PLUGIN(KestrunePlugin)

namespace {

// Standard error as the process received it. While the window backend starts, the real
// descriptor 2 points at /dev/null: display libraries print their own complaints there.
int error_output = STDERR_FILENO;

[[noreturn]] void fail(const QString& text) {
    const QByteArray line = "Error: " + text.toLocal8Bit() + "\n";
    for (qsizetype done = 0; done < line.size();) {
        const ssize_t n = ::write(error_output, line.constData() + done,
                                  static_cast<std::size_t>(line.size() - done));
        if (n <= 0) {
            break;
        }
        done += n;
    }
    std::_Exit(1);
}

// Points descriptor 2 at /dev/null until release(); error_output keeps the original.
class QuietStderr {
  public:
    QuietStderr() {
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ < 0 || null < 0) {
            return;
        }
        ::dup2(null, STDERR_FILENO);
        ::close(null);
        error_output = saved_;
    }
    ~QuietStderr() { release(); }
    void release() {
        if (saved_ < 0) {
            return;
        }
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        error_output = STDERR_FILENO;
    }

  private:
    int saved_ = -1;
};

// A fatal toolkit message (no usable window backend, for one) would abort the process; it ends
// it with the error line instead. Everything else the toolkit says is not ours to print.
void toolkit_messages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtFatalMsg) {
        fail(text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrune::gui;
    qInstallMessageHandler(toolkit_messages);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    }
    if (!qEnvironmentVariableIsSet("QT_QUICK_CONTROLS_STYLE")) {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    }
    QuietStderr quiet;
    QGuiApplication application(argc, argv);
    quiet.release();
    QQmlEngine engine;

    auto window = create_app(engine);
    if (!window) {
        fail(window.error());
    }
    AppWindow app(window->get());
    Bridge bridge = start_bridge(app, StartupEnvironment::from_process());

    const int status = run_window(**window);
    if (status != 0) {
        abandon_running_job(*bridge.encryption);
        fail(QStringLiteral("the event loop ended with status %1").arg(status));
    }
    // A job still running is not waited for; its temporaries go first. A session signal ends up
    // here too, as a closed window.
    end_process_if_job_running(*bridge.encryption, 0);
    return 0;
}
