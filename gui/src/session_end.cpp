#include "session_end.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::gui {
namespace {

// Read end, write end. Made once and kept for the process: a signal may come at any time.
int signal_pipe[2] = {-1, -1};

// Async-signal-safe: one write, errno kept. A full pipe already holds a wake-up.
void on_session_signal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void close_on_session_signals(QQuickWindow& window) {
    if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        unsigned char drained[64];
        while (::read(signal_pipe[0], drained, sizeof drained) > 0) {
        }
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = on_session_signal;
    ::sigemptyset(&action.sa_mask);
    // Workers' system calls go on as if nothing happened.
    action.sa_flags = SA_RESTART;
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signo, &action, nullptr);
    }
}

int run_window(QQuickWindow& window) {
    close_on_session_signals(window);
    window.show();
    const int status = QGuiApplication::exec();
    window.hide();
    return status;
}

}  // namespace kestrune::gui
