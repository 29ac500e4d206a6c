/*
 * Builds the selection list and feeds it from the picker and from drops on the window.
 * add_paths_to_selection appends one row per path that describe_path can examine, keyed by the
 * path's system bytes so that duplicates are skipped. DropHook filters the window's drag and drop
 * events, extracts local file paths from their data, and takes over only those that carry at least
 * one.
 */
#include "selection.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QQuickWindow>
#include <QUrl>

#include <unordered_set>

#include "fs_browser.h"
#include "handlers.h"
#include "qt_text.h"

namespace kestrune::gui {
namespace {

std::vector<std::string> local_paths(const QMimeData* mime) {
    std::vector<std::string> out;
    if (mime == nullptr || !mime->hasUrls()) {
        return out;
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            // encodeName turns the Qt path back into the file system's bytes, the form os_path
            // keeps; URLs that are not local files are dropped.
            out.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
        }
    }
    return out;
}

}  // namespace

void add_paths_to_selection(PickerState& picker, const std::vector<std::string>& paths) {
    SelectedItemModel& selection = *picker.selection;
    // Compared by their bytes: two names that differ only in bytes that are not UTF-8 share
    // one display text but are two files.
    std::unordered_set<std::string> listed;
    for (const SelectedItem& item : selection.rows()) {
        listed.insert(item.os_path);
    }
    for (const std::string& path : paths) {
        if (listed.contains(path)) {
            continue;
        }
        const std::optional<fs_browser::EntryInfo> info = fs_browser::describe_path(path);
        // A path that cannot be described is skipped without any message.
        if (!info) {
            continue;
        }
        selection.append(SelectedItem{.path = to_qstring(fs_browser::to_display_text(path)),
                                      .name = to_qstring(info->name),
                                      .size = to_qstring(info->size),
                                      .is_dir = info->is_dir,
                                      .os_path = path});
        // Remembering the path also skips a duplicate within one call, such as the same file given
        // twice.
        listed.insert(path);
    }
}

void install_selection_handlers(AppWindow app, std::shared_ptr<PickerState> picker) {
    // remove_row ignores an index outside the list.
    app.on_remove_selected_item([picker](int index) { picker->selection->remove_row(index); });
}

DropHook::DropHook(QQuickWindow* window, std::shared_ptr<PickerState> picker)
    : QObject(window), picker_(std::move(picker)) {
    // As the window's child, the hook is destroyed with it.
    window->installEventFilter(this);
}

bool DropHook::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            // A drag with no local file is left wholly to the toolkit.
            if (local_paths(drag->mimeData()).empty()) {
                return false;
            }
            // The window's items see the drag first; whatever they say, a drag of local files
            // may be dropped anywhere on the window.
            watched->event(event);
            drag->acceptProposedAction();
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const std::vector<std::string> paths = local_paths(drop->mimeData());
            for (const std::string& path : paths) {
                // Each path is added on its own; duplicates are still skipped, since the listed
                // set is rebuilt from the rows each time.
                add_paths_to_selection(*picker_, {path});
            }
            if (paths.empty()) {
                return false;
            }
            watched->event(event);
            drop->acceptProposedAction();
            return true;
        }
        default:
            return false;
    }
}

}  // namespace kestrune::gui
