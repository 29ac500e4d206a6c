/*
 * Shared helpers for the bridge's file picker and destination panel: building breadcrumb rows,
 * deciding where go-up leads, checking a typed path, and writing text fields so that a field
 * always redisplays the value it was given.
 */
#include "browse_common.h"

#include <QMetaProperty>

#include <sys/stat.h>

#include <cerrno>

#include "io.h"
#include "path_text.h"

namespace kestrune::gui {

std::vector<BreadcrumbSegment> breadcrumb_rows(const std::string& path) {
    std::vector<BreadcrumbSegment> rows;
    for (const fs_browser::BreadcrumbSegment& s : fs_browser::breadcrumb_segments(path)) {
        rows.push_back({.path = to_qstring(s.path), .label = to_qstring(s.label)});
    }
    return rows;
}

std::optional<std::string> go_up_target(const std::string& current_dir) {
    if (current_dir.empty()) {
        return std::nullopt;
    }
    // When the path has no parent, the result is "", which stands for the root places; from ""
    // itself there is no target at all.
    return path_text::parent(current_dir).value_or(std::string());
}

SubmittedPath examine_submitted_path(const QString& text) {
    const std::string path = text.trimmed().toStdString();
    struct stat info {};
    const bool has_nul = path_text::holds_nul(path);
    if (has_nul || ::stat(path.c_str(), &info) != 0) {
        // errno is read straight after stat fails. A path holding a NUL is reported as EINVAL
        // without calling stat, because the C string would end at the NUL.
        const int error = has_nul ? EINVAL : errno;
        return {.folder = std::nullopt,
                .error = QStringLiteral("Chemin introuvable : ") +
                         to_qstring(IoError::from_errno(error).display())};
    }
    if (!S_ISDIR(info.st_mode)) {
        return {.folder = std::nullopt, .error = QStringLiteral("Ce chemin n'est pas un dossier.")};
    }
    return {.folder = path, .error = {}};
}

void write_field_text(AppWindow app, void (AppWindow::*setter)(const QString&),
                      const char* property, const QString& value) {
    QQuickWindow* window = app.window();
    if (window == nullptr) {
        return;
    }
    // The old value is compared before the write, because after the write the two would always be
    // equal.
    const bool unchanged = window->property(property).toString() == value;
    (app.*setter)(value);
    if (!unchanged) {
        return;
    }
    const QMetaObject* meta = window->metaObject();
    const QMetaProperty p = meta->property(meta->indexOfProperty(property));
    if (p.hasNotifySignal()) {
        // The property's notify signal is emitted by hand, so that bindings re-read it even though
        // the value did not change.
        p.notifySignal().invoke(window);
    }
}

}  // namespace kestrune::gui
