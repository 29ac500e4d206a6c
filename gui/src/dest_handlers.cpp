#include "dest_handlers.h"

#include <utility>

#include "browse_common.h"
#include "fs_browser.h"
#include "path_text.h"
#include "picker_handlers.h"

namespace kestrune::gui {
namespace {

std::string display_name(const std::optional<std::string>& name, const char* fallback) {
    return name ? fs_browser::to_display_text(*name) : std::string(fallback);
}

}  // namespace

std::string default_output_path(const std::vector<std::string>& paths) {
    const std::string folder = path_text::parent(paths.front()).value_or(std::string());
    if (paths.size() != 1) {
        return path_text::join(folder, "archive.enc");
    }
    return path_text::join(folder,
                           display_name(path_text::file_name(paths.front()), "archive") + ".enc");
}

std::string default_decrypt_dir(const std::string& archive) {
    const std::string folder = path_text::parent(archive).value_or(std::string());
    return path_text::join(folder,
                           display_name(path_text::file_stem(archive), "archive") + "_dechiffre");
}

void navigate_dest_to(AppWindow app, DestState& dest, const std::string& path) {
    auto listing = fs_browser::list_directory(path);
    if (!listing) {
        app.set_dest_error(to_qstring(listing.error()));
        return;
    }
    dest.current_dir = path;
    std::vector<FileEntry> rows;
    rows.reserve(listing->size());
    for (const fs_browser::EntryInfo& info : *listing) {
        rows.push_back(entry_info_to_file_entry(info));
    }
    dest.entries->reset(std::move(rows));
    app.set_dest_breadcrumbs(breadcrumb_rows(path));
    write_field_text(app, &AppWindow::set_dest_path, "dest_path",
                     to_qstring(fs_browser::to_display_text(path)));
    app.set_dest_error(QString());
}

void install_destination_handlers(AppWindow app, std::shared_ptr<PickerState> picker,
                                  std::shared_ptr<DestState> dest) {
    app.on_dest_open([app, picker, dest]() mutable {
        const auto& items = picker->selection->rows();
        if (!app.alive() || items.empty()) {
            return;
        }
        std::string proposal;
        if (app.encrypt_mode()) {
            std::vector<std::string> paths;
            paths.reserve(items.size());
            for (const SelectedItem& item : items) {
                paths.push_back(item.os_path);
            }
            proposal = default_output_path(paths);
        } else {
            proposal = default_decrypt_dir(items.front().os_path);
        }
        dest->filename = display_name(path_text::file_name(proposal), "");
        write_field_text(app, &AppWindow::set_dest_file_name, "dest_file_name",
                         to_qstring(dest->filename));
        navigate_dest_to(app, *dest, path_text::parent(proposal).value_or(std::string()));
    });
    app.on_dest_navigate([app, dest](const QString& path) mutable {
        if (app.alive()) {
            navigate_dest_to(app, *dest, path.toStdString());
        }
    });
    app.on_dest_go_up([app, dest]() mutable {
        if (!app.alive()) {
            return;
        }
        if (auto target = go_up_target(dest->current_dir)) {
            navigate_dest_to(app, *dest, *target);
        }
    });
    app.on_dest_path_submitted([app, dest](const QString& text) mutable {
        if (!app.alive()) {
            return;
        }
        SubmittedPath submitted = examine_submitted_path(text);
        if (!submitted.folder) {
            app.set_dest_error(submitted.error);
            return;
        }
        navigate_dest_to(app, *dest, *submitted.folder);
    });
    app.on_dest_row_clicked([app, dest](int row) mutable {
        const FileEntry* entry = dest->entries->row(row);
        if (!app.alive() || entry == nullptr || entry->is_dir) {
            return;
        }
        dest->filename = entry->name.toStdString();
        write_field_text(app, &AppWindow::set_dest_file_name, "dest_file_name", entry->name);
    });
    app.on_dest_row_double_clicked([app, dest](int row) mutable {
        const FileEntry* entry = dest->entries->row(row);
        if (!app.alive() || entry == nullptr || !entry->is_dir) {
            return;
        }
        const std::string path = entry->os_path;
        navigate_dest_to(app, *dest, path);
    });
    app.on_dest_filename_edited(
        [dest](const QString& text) { dest->filename = text.toStdString(); });
    app.on_dest_confirm(
        [dest] { dest->output = path_text::join(dest->current_dir, dest->filename); });
}

}  // namespace kestrune::gui
