/*
 * Runs the file picker: navigate_to lists a folder and clears the anchor and count, and the
 * row-pointer handler applies click rules to the rows' marks through toggle_single, which rewrites
 * only rows whose mark changes. Rows, anchor and current folder live in one PickerState shared by
 * every installed handler; validating hands the marked rows' system paths to the selection.
 */
#include "picker_handlers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "browsing.h"
#include "handlers.h"
#include "selection.h"

namespace kestrune::gui {
namespace {

// toggle_single's value for a row that joins the marks.
constexpr bool kMarked = true;

bool is_selected(const FileEntryModel& rows, int row) {
    const FileEntry* entry = rows.row(row);
    return entry != nullptr && entry->selected;
}

// Shift is looked at first; Shift with Control acts as Shift.
void apply_row_pointer(PickerState& picker, int row, bool control, bool shift) {
    FileEntryModel& rows = *picker.entries;
    // Anchor 5 and a click on row 2 give first 2, last 5: rows 2, 3, 4 and 5 are marked.
    if (shift && picker.anchor_row) {
        // The range is added to the marks; the anchor stays.
        const int first = std::min(*picker.anchor_row, row);
        const int last = std::max(*picker.anchor_row, row);
        for (int i = first; i <= last; ++i) {
            toggle_single(rows, i, kMarked);
        }
        return;
    }
    // Shift with no anchor yet only marks the clicked row, which becomes the anchor.
    if (shift) {
        toggle_single(rows, row, kMarked);
    } else if (control) {
        toggle_single(rows, row, !is_selected(rows, row));
    } else {
        // A plain click leaves the clicked row as the only marked one.
        for (int i = 0; i < rows.size(); ++i) {
            toggle_single(rows, i, i == row);
        }
    }
    picker.anchor_row = row;
}

}  // namespace

void navigate_to(AppWindow app, PickerState& picker, const std::string& path) {
    if (list_folder(app, picker, kPickerBindings, path) == Listing::Failed) {
        return;
    }
    // The anchor and count belong to the old rows, so they are cleared only after a listing
    // succeeds.
    picker.anchor_row.reset();
    app.set_picker_selected_count(0);
}

void toggle_single(FileEntryModel& rows, int row, bool value) {
    const FileEntry* entry = rows.row(row);
    // Only a changed row is written back, so a plain click in a large folder rewrites two rows.
    if (entry == nullptr || entry->selected == value) {
        return;
    }
    FileEntry changed = *entry;
    changed.selected = value;
    rows.set_row(row, std::move(changed));
}

int count_selected(const FileEntryModel& rows) {
    return static_cast<int>(std::ranges::count_if(rows.rows(), &FileEntry::selected));
}

void install_picker_handlers(AppWindow app, std::shared_ptr<PickerState> picker) {
    app.on_picker_open([app, picker]() mutable {
        if (app.alive()) {
            navigate_to(app, *picker, picker->current_dir);
        }
    });
    install_browsing_handlers(
        app, picker, kPickerBindings,
        [picker](AppWindow app, const std::string& path) { navigate_to(app, *picker, path); });
    app.on_picker_row_pointer([app, picker](int row, bool control, bool shift) mutable {
        // A click on a row outside the model is ignored: marks, anchor and count stay.
        if (!app.alive() || picker->entries->row(row) == nullptr) {
            return;
        }
        apply_row_pointer(*picker, row, control, shift);
        app.set_picker_selected_count(count_selected(*picker->entries));
    });
    app.on_picker_validate([picker] {
        // Marked rows go in listing order; add_paths_to_selection skips any already selected.
        std::vector<std::string> paths;
        for (const FileEntry& entry : picker->entries->rows()) {
            if (entry.selected) {
                paths.push_back(entry.os_path);
            }
        }
        add_paths_to_selection(*picker, paths);
    });
    // Cancelling changes nothing: marks stay on the rows.
    app.on_picker_cancel([] {});
}

}  // namespace kestrune::gui
