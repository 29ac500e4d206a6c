// The start-up sequence between the creation of App and the event loop.
#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "app_window.h"
#include "list_models.h"
#include "selection.h"
#include "state.h"

namespace kestrune::gui {

// What start-up reads from the environment. HOME is raw bytes; the demonstration variables are
// text, and one that is not valid UTF-8 counts as absent.
struct StartupEnvironment {
    std::optional<std::string> home;
    std::optional<QString> demo_screen;
    std::optional<QString> demo_dark;
    std::optional<QString> demo_picker_path;

    static StartupEnvironment from_process();
};

// What start-up made; main keeps it until the event loop ends.
struct Bridge {
    std::shared_ptr<LibraryLicenseModel> library_licences;
    std::shared_ptr<LicenceParagraphModel> licence_texts;
    std::shared_ptr<PickerState> picker;
    std::shared_ptr<DestState> dest;
    std::shared_ptr<PasswordUiState> password;
    std::shared_ptr<EncryptionState> encryption;
};

// A signed 32-bit decimal: an optional sign, then digits and nothing else.
std::optional<int> parse_screen_number(const QString& text);

// Fills App, creates the models and records, hooks drops, installs the handlers and applies the
// demonstration variables, in that order.
Bridge start_bridge(AppWindow app, const StartupEnvironment& env);

}  // namespace kestrune::gui
