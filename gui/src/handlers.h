// Handler installers, one per group of App callbacks. Start-up calls each once, in its order;
// an installer gives each handler only the window handle and the records it needs.
#pragma once

#include <memory>

#include "app_window.h"
#include "state.h"

namespace kestrune::gui {

// remove_selected_item. (selection.cpp)
void install_selection_handlers(AppWindow app, std::shared_ptr<PickerState> picker);

}  // namespace kestrune::gui
