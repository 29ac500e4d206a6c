// The folder browsing that the file picker and the destination panel share: listing a folder
// into a panel's App properties and the four handlers both panels have (breadcrumb, go-up,
// typed path, double click on a folder row).
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_window.h"
#include "fs_browser.h"
#include "qt_text.h"
#include "records.h"
#include "state.h"

namespace kestrune::gui {

// The App properties and callbacks of one browsing panel.
struct BrowsingBindings {
    void (AppWindow::*set_error)(const QString&);
    void (AppWindow::*set_breadcrumbs)(std::vector<BreadcrumbSegment>);
    QObject* (AppWindow::*breadcrumbs)() const;
    void (AppWindow::*set_path)(const QString&);
    const char* path_property;
    void (AppWindow::*on_navigate)(AppWindow::TextHandler);
    void (AppWindow::*on_go_up)(AppWindow::Handler);
    void (AppWindow::*on_path_submitted)(AppWindow::TextHandler);
    void (AppWindow::*on_row_double_clicked)(AppWindow::RowHandler);
};

// In the fields' order: the setters and the breadcrumbs' getter, the path property, the four
// callbacks.
inline constexpr BrowsingBindings kPickerBindings{&AppWindow::set_picker_error,
                                                  &AppWindow::set_picker_breadcrumbs,
                                                  &AppWindow::picker_breadcrumbs,
                                                  &AppWindow::set_picker_path,
                                                  "picker_path",
                                                  &AppWindow::on_picker_navigate,
                                                  &AppWindow::on_picker_go_up,
                                                  &AppWindow::on_picker_path_submitted,
                                                  &AppWindow::on_picker_row_double_clicked};
inline constexpr BrowsingBindings kDestBindings{&AppWindow::set_dest_error,
                                                &AppWindow::set_dest_breadcrumbs,
                                                &AppWindow::dest_breadcrumbs,
                                                &AppWindow::set_dest_path,
                                                "dest_path",
                                                &AppWindow::on_dest_navigate,
                                                &AppWindow::on_dest_go_up,
                                                &AppWindow::on_dest_path_submitted,
                                                &AppWindow::on_dest_row_double_clicked};

// A listing row: the entry's fields, not marked.
FileEntry entry_info_to_file_entry(const fs_browser::EntryInfo& info);

enum class Listing { Listed, Failed };

// Lists `path` ("" for the root places) into the panel: folder, rows, breadcrumbs, path text,
// then an empty error line. On failure only the error line changes.
Listing list_folder(AppWindow app, BrowseState& state, const BrowsingBindings& bindings,
                    const std::string& path);

// How one panel lists a folder: list_folder plus what that panel resets with a new listing.
using Navigate = std::function<void(AppWindow, const std::string&)>;

// The panel's navigate, go_up, path_submitted and row_double_clicked handlers, each listing
// through `navigate`.
void install_browsing_handlers(AppWindow app, std::shared_ptr<BrowseState> state,
                               const BrowsingBindings& bindings, Navigate navigate);

// Writes a text property of App that a text field shows. Bindings re-read a property only when
// it notifies, and an unchanged write does not, so the notification is then raised by hand:
// the field drops what the user typed and shows the value again.
void write_field_text(AppWindow app, void (AppWindow::*setter)(const QString&),
                      const char* property, const QString& value);

}  // namespace kestrune::gui
