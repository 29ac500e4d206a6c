// What the file picker and the destination panel share on the bridge side.
#pragma once

#include <QString>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace kestrune::gui
