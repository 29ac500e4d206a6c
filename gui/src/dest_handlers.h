// The destination panel: where the result goes, its default proposals and the handlers
// behind the panel's callbacks.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "app_window.h"
#include "state.h"

namespace kestrune::gui {

// The proposed .enc path for the selection's paths (at least one): the item's name plus ".enc"
// for one item, "archive.enc" for several, beside the first item.
std::string default_output_path(const std::vector<std::string>& paths);

// The proposed restore folder: the archive's stem plus "_dechiffre", beside the archive.
std::string default_decrypt_dir(const std::string& archive);

// Whether a typed name names one entry of the listed folder: not blank, not "." or "..", and
// without a separator. Any other name confirms no destination.
bool names_an_entry(const QString& name);

// Lists `path` ("" for the root places) into the panel; on failure only the error line changes.
void navigate_dest_to(AppWindow app, DestState& dest, const std::string& path);

// dest_open, dest_navigate, dest_go_up, dest_path_submitted, dest_row_clicked,
// dest_row_double_clicked, dest_filename_edited and dest_confirm.
void install_destination_handlers(AppWindow app, std::shared_ptr<PickerState> picker,
                                  std::shared_ptr<DestState> dest);

}  // namespace kestrune::gui
