// The file picker: listing a folder into it and the handlers behind its callbacks, with the
// Control / Shift rules of multiple selection.
#pragma once

#include <memory>
#include <string>

#include "app_window.h"
#include "list_models.h"
#include "state.h"

namespace kestrune::gui {

// Lists `path` ("" for the root places) into the picker. On failure only the error line
// changes: folder, rows, breadcrumbs, path text, anchor and count stay as they were.
void navigate_to(AppWindow app, PickerState& picker, const std::string& path);

// Sets (does not invert) one row's mark; nothing for a row that does not exist.
void toggle_single(FileEntryModel& rows, int row, bool value);
int count_selected(const FileEntryModel& rows);

// picker_open, picker_navigate, picker_go_up, picker_path_submitted, picker_row_pointer,
// picker_row_double_clicked, picker_validate and picker_cancel.
void install_picker_handlers(AppWindow app, std::shared_ptr<PickerState> picker);

}  // namespace kestrune::gui
