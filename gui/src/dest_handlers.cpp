/*
 * Runs the destination panel: it proposes an output from the picker's selection, lists folders
 * through the shared browsing code, and keeps DestState's filename in step with the name field.
 * Each change of folder or name recomputes, through chosen_output and would_replace, whether the
 * chosen path would replace an existing entry, and shows the answer as dest_name_exists.
 * dest_confirm copies the chosen path into dest->output, or the empty path when the name is not
 * usable.
 */
#include "dest_handlers.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "browsing.h"
#include "fs_browser.h"
#include "path_text.h"
#include "qt_text.h"

namespace kestrune::gui {
namespace {

std::string display_name(const std::optional<std::string>& name, const char* fallback) {
    // The fallback covers a path without a final name, such as "/".
    return name ? fs_browser::to_display_text(*name) : std::string(fallback);
}

// The destination dest_confirm records now; none for a name that names no entry.
std::optional<std::string> chosen_output(const DestState& dest) {
    // Both checks are needed: names_an_entry judges the text, and a name holding a NUL byte could
    // not reach the system calls whole.
    if (!names_an_entry(to_qstring(dest.filename)) || path_text::holds_nul(dest.filename)) {
        return std::nullopt;
    }
    return path_text::join(dest.current_dir, dest.filename);
}

enum class Mode { Encrypting, Decrypting };

// What the job would replace at `path`: a file (or a link) that the archive takes the place of,
// or a folder the restored entries join. An entry of the other kind makes the job fail instead.
bool would_replace(const std::string& path, Mode mode) {
    struct stat st {};
    if (mode == Mode::Encrypting) {
        // lstat judges a link itself, not its target, so any entry that is not a real folder
        // counts as replaced.
        return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    }
    // stat follows links, so a link to a folder counts as a folder the restored entries join.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void show_name_exists(AppWindow app, const DestState& dest) {
    const std::optional<std::string> output = chosen_output(dest);
    // With no usable name there is no output, and the flag is cleared.
    app.set_dest_name_exists(
        output && would_replace(*output, app.encrypt_mode() ? Mode::Encrypting : Mode::Decrypting));
}

}  // namespace

bool names_an_entry(const QString& name) {
    // For example "a/b" and ".." are refused, while "..." and ".hidden" are accepted.
    return !is_blank(name) && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/'));
}

std::string default_output_path(const std::vector<std::string>& paths) {
    // paths.front() needs the non-empty selection the header requires; a path without a parent
    // gives an empty folder.
    const std::string folder = path_text::parent(paths.front()).value_or(std::string());
    // For example {"/home/u/notes.txt"} gives "/home/u/notes.txt.enc", while two or more paths
    // give "/home/u/archive.enc" beside the first.
    if (paths.size() != 1) {
        return path_text::join(folder, "archive.enc");
    }
    return path_text::join(folder,
                           display_name(path_text::file_name(paths.front()), "archive") + ".enc");
}

std::string default_decrypt_dir(const std::string& archive) {
    const std::string folder = path_text::parent(archive).value_or(std::string());
    // For example "/tmp/x.enc" gives "/tmp/x_dechiffre".
    return path_text::join(folder,
                           display_name(path_text::file_stem(archive), "archive") + "_dechiffre");
}

void navigate_dest_to(AppWindow app, DestState& dest, const std::string& path) {
    // The listing's result is ignored: after a failure the flag is recomputed against the folder
    // still shown.
    list_folder(app, dest, kDestBindings, path);
    show_name_exists(app, dest);
}

void install_destination_handlers(AppWindow app, std::shared_ptr<PickerState> picker,
                                  std::shared_ptr<DestState> dest) {
    app.on_dest_open([app, picker, dest]() mutable {
        const auto& items = picker->selection->rows();
        // Nothing is proposed for an empty selection, nor once the window is gone.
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
        // write_field_text also replaces a typed name when the proposal equals the property's
        // current value.
        dest->filename = display_name(path_text::file_name(proposal), "");
        write_field_text(app, &AppWindow::set_dest_file_name, "dest_file_name",
                         to_qstring(dest->filename));
        // Listing the proposal's folder also sets the flag for the new name.
        navigate_dest_to(app, *dest, path_text::parent(proposal).value_or(std::string()));
    });
    install_browsing_handlers(
        app, dest, kDestBindings,
        [dest](AppWindow app, const std::string& path) { navigate_dest_to(app, *dest, path); });
    app.on_dest_row_clicked([app, dest](int row) mutable {
        const FileEntry* entry = dest->entries->row(row);
        // A click on a folder row leaves the name alone; folder rows are opened by the
        // double-click handler.
        if (!app.alive() || entry == nullptr || entry->is_dir) {
            return;
        }
        dest->filename = entry->name.toStdString();
        write_field_text(app, &AppWindow::set_dest_file_name, "dest_file_name", entry->name);
        show_name_exists(app, *dest);
    });
    app.on_dest_filename_edited([app, dest](const QString& text) {
        // The field is not written back here; only the state and the flag follow the typing.
        dest->filename = text.toStdString();
        show_name_exists(app, *dest);
    });
    // A name that names no entry confirms no destination: the empty path, which the start
    // handlers refuse, rather than the listed folder, its parent or another folder.
    app.on_dest_confirm([dest] { dest->output = chosen_output(*dest).value_or(std::string()); });
}

}  // namespace kestrune::gui
