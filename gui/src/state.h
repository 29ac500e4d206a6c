// The bridge's state records. PickerState, DestState and PasswordUiState are single-thread
// records shared by reference count between the handlers and touched only on the UI thread;
// EncryptionState is the one record shared with job threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "list_models.h"
#include "secret.h"

namespace kestrune::gui {

struct PickerState {
    std::string current_dir;  // "" stands for the root places
    std::shared_ptr<FileEntryModel> entries;
    std::shared_ptr<SelectedItemModel> selection;
    std::optional<int> anchor_row;
};

struct DestState {
    std::string current_dir;  // "" stands for the root places
    std::shared_ptr<FileEntryModel> entries;
    std::string filename;
    std::optional<std::string> output;
};

struct PasswordUiState {
    SecretString password;
    SecretString confirm;
};

struct EncryptionState {
    std::mutex mutex;
    std::optional<std::shared_ptr<std::atomic<bool>>> cancel_flag;  // guarded by mutex
    std::atomic<bool> running{false};
};

}  // namespace kestrune::gui
