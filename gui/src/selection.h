// The selection: what the next job encrypts, or the one archive it decrypts.
#pragma once

#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "state.h"

class QQuickWindow;

namespace kestrune::gui {

// Appends the paths that can be examined, skipping any already listed.
void add_paths_to_selection(PickerState& picker, const std::vector<std::string>& paths);

// Watches the window's events: every local file dropped on it joins the selection, on any
// screen. Every event, a drop included, then goes on to the toolkit's own handling.
class DropHook : public QObject {
    Q_OBJECT
  public:
    DropHook(QQuickWindow* window, std::shared_ptr<PickerState> picker);
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::shared_ptr<PickerState> picker_;
};

}  // namespace kestrune::gui
