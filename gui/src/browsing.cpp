/*
 * Lists folders and installs the navigation handlers that the file picker and the destination
 * panel share. Each panel passes a BrowsingBindings of member pointers that names its own setters
 * and signals, plus a Navigate callback that does the actual move. QML sees display text for every
 * path, while the OS path is kept in each row's os_path. breadcrumb_target maps a clicked display
 * path back to its OS path. list_folder updates the shared BrowseState only after a successful
 * listing.
 */
#include "browsing.h"

#include <QMetaProperty>

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "io.h"
#include "path_text.h"

namespace kestrune::gui {
namespace {

std::vector<BreadcrumbSegment> breadcrumb_rows(const std::string& path) {
    std::vector<BreadcrumbSegment> rows;
    for (const fs_browser::BreadcrumbSegment& s : fs_browser::breadcrumb_segments(path)) {
        // QML is given display text for the path, while os_path keeps the exact bytes the OS needs
        // for the next listing.
        rows.push_back({.path = to_qstring(fs_browser::to_display_text(s.path)),
                        .label = to_qstring(s.label),
                        .os_path = s.path});
    }
    return rows;
}

// The folder a breadcrumb click opens: the reported path is display text, so it is looked up in
// the trail the panel shows. A path of no segment (a demonstration value) is taken as it is.
std::string breadcrumb_target(const AppWindow& app, QObject* (AppWindow::*breadcrumbs)() const,
                              const QString& path) {
    if (const auto* trail = dynamic_cast<const BreadcrumbModel*>((app.*breadcrumbs)())) {
        for (const BreadcrumbSegment& segment : trail->rows()) {
            if (segment.path == path) {
                // For example, a click reporting a segment's display path returns that segment's
                // stored OS path. Display text is not guaranteed to convert back to the original
                // bytes.
                return segment.os_path;
            }
        }
    }
    return path.toStdString();
}

// Where go-up leads from `current_dir`: none from the root places, "" (the root places) from a
// path without parent.
std::optional<std::string> go_up_target(const std::string& current_dir) {
    if (current_dir.empty()) {
        return std::nullopt;
    }
    return path_text::parent(current_dir).value_or(std::string());
}

// The outcome of a typed path: the folder to list, or the text for the error line.
struct SubmittedPath {
    std::optional<std::string> folder;
    QString error;
};

SubmittedPath examine_submitted_path(const QString& text) {
    const std::string path = text.trimmed().toStdString();
    struct stat info {};
    const bool has_nul = path_text::holds_nul(path);
    if (has_nul || ::stat(path.c_str(), &info) != 0) {
        const int error = has_nul ? EINVAL : errno;
        return {.folder = std::nullopt,
                .error = QStringLiteral("Chemin introuvable : ") +
                         to_qstring(IoError::from_errno(error).display())};
    }
    if (!S_ISDIR(info.st_mode)) {
        return {.folder = std::nullopt, .error = QStringLiteral("Ce chemin n'est pas un dossier.")};
    }
    // Shown as the folder it opens: a trail through the names before a ".." would lead
    // elsewhere.
    return {.folder = fs_browser::opened_folder(path), .error = {}};
}

}  // namespace

FileEntry entry_info_to_file_entry(const fs_browser::EntryInfo& info) {
    return FileEntry{.path = to_qstring(fs_browser::to_display_text(info.path)),
                     .kind = to_qstring(info.kind),
                     .name = to_qstring(info.name),
                     .size = to_qstring(info.size),
                     .is_dir = info.is_dir,
                     .selected = false,
                     .os_path = info.path};
}

Listing list_folder(AppWindow app, BrowseState& state, const BrowsingBindings& bindings,
                    const std::string& path) {
    // On failure, current_dir, the rows and the breadcrumbs are left as they were; only the error
    // line changes.
    auto listing = fs_browser::list_directory(path);
    if (!listing) {
        (app.*bindings.set_error)(to_qstring(listing.error()));
        return Listing::Failed;
    }
    // current_dir is updated only here, after the listing has succeeded, and go-up works from this
    // value.
    state.current_dir = path;
    std::vector<FileEntry> rows;
    rows.reserve(listing->size());
    for (const fs_browser::EntryInfo& info : *listing) {
        rows.push_back(entry_info_to_file_entry(info));
    }
    state.entries->reset(std::move(rows));
    (app.*bindings.set_breadcrumbs)(breadcrumb_rows(path));
    // The path field is written with write_field_text, so a typed path that opens the folder
    // already shown still replaces whatever the user typed.
    write_field_text(app, bindings.set_path, bindings.path_property,
                     to_qstring(fs_browser::to_display_text(path)));
    (app.*bindings.set_error)(QString());
    return Listing::Listed;
}

// The handlers capture app by value, as a weak handle, and state as a shared_ptr, so the state
// lives as long as any of the handlers. Each handler checks alive() before calling navigate.
void install_browsing_handlers(AppWindow app, std::shared_ptr<BrowseState> state,
                               const BrowsingBindings& bindings, Navigate navigate) {
    (app.*bindings.on_navigate)(
        [app, breadcrumbs = bindings.breadcrumbs, navigate](const QString& path) {
            if (app.alive()) {
                navigate(app, breadcrumb_target(app, breadcrumbs, path));
            }
        });
    (app.*bindings.on_go_up)([app, state, navigate] {
        if (!app.alive()) {
            return;
        }
        // From the root places ("") go_up_target returns none, so go-up does nothing there.
        if (auto target = go_up_target(state->current_dir)) {
            navigate(app, *target);
        }
    });
    (app.*bindings.on_path_submitted)(
        [app, set_error = bindings.set_error, navigate](const QString& text) mutable {
            if (!app.alive()) {
                return;
            }
            SubmittedPath submitted = examine_submitted_path(text);
            // A path that does not exist, or is not a folder, only sets the error line; the
            // listing stays as it was.
            if (!submitted.folder) {
                (app.*set_error)(submitted.error);
                return;
            }
            navigate(app, *submitted.folder);
        });
    (app.*bindings.on_row_double_clicked)([app, state, navigate](int row) {
        // row returns null for an index that is out of range, so a stale row number from QML is
        // ignored.
        const FileEntry* entry = state->entries->row(row);
        if (!app.alive() || entry == nullptr || !entry->is_dir) {
            return;
        }
        // Copied: the listing replaces the row.
        const std::string path = entry->os_path;
        navigate(app, path);
    });
}

// The previous value is compared before the write. When the value did not change, the notify
// signal is raised by hand so that the field drops the user's edit and shows the value again.
void write_field_text(AppWindow app, void (AppWindow::*setter)(const QString&),
                      const char* property, const QString& value) {
    QQuickWindow* window = app.window();
    if (window == nullptr) {
        return;
    }
    const bool unchanged = window->property(property).toString() == value;
    (app.*setter)(value);
    if (!unchanged) {
        return;
    }
    const QMetaObject* meta = window->metaObject();
    const QMetaProperty p = meta->property(meta->indexOfProperty(property));
    if (p.hasNotifySignal()) {
        p.notifySignal().invoke(window);
    }
}

}  // namespace kestrune::gui
