// What the file picker and the destination panel share on the bridge side.
#pragma once

#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "app_window.h"
#include "fs_browser.h"
#include "records.h"

namespace kestrune::gui {

inline QString to_qstring(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

std::vector<BreadcrumbSegment> breadcrumb_rows(const std::string& path);

// Where go-up leads from `current_dir`: none from the root places, "" (the root places) from a
// path without parent.
std::optional<std::string> go_up_target(const std::string& current_dir);

// The outcome of a typed path: the folder to list, or the text for the error line.
struct SubmittedPath {
    std::optional<std::string> folder;
    QString error;
};
SubmittedPath examine_submitted_path(const QString& text);

// Writes a text property of App that a text field shows. Bindings re-read a property only when
// it notifies, and an unchanged write does not, so the notification is then raised by hand:
// the field drops what the user typed and shows the value again.
void write_field_text(AppWindow app, void (AppWindow::*setter)(const QString&),
                      const char* property, const QString& value);

}  // namespace kestrune::gui
