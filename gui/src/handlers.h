// Handler installers, one per group of App callbacks, each defined in its group's own file and
// called once from start_bridge (startup.cpp) at its place in the start-up order. An installer
// gives each handler only what it needs: the window as an AppWindow (a weak handle, captured by
// value) and the shared records it reads or writes.
#pragma once

#include <memory>

#include "app_window.h"
#include "state.h"

namespace kestrune::gui {

// remove_selected_item. (selection.cpp)
void install_selection_handlers(AppWindow app, std::shared_ptr<PickerState> picker);

}  // namespace kestrune::gui
