// The end of the session: the signals a logout, a shutdown or a terminal send close the window,
// so a running job ends as it does when the user closes it, its temporaries removed.
#pragma once

#include <QQuickWindow>

namespace kestrune::gui {

// From now on, SIGTERM, SIGINT and SIGHUP close `window` from its event loop. The handler only
// writes to a pipe, which the loop watches.
void close_on_session_signals(QQuickWindow& window);

// Shows the window, runs the event loop until the window is closed (by the user or by one of
// the signals above), hides it; returns the loop's status.
int run_window(QQuickWindow& window);

}  // namespace kestrune::gui
