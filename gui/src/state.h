// The bridge's state records. PickerState, DestState and PasswordUiState are single-thread
// records shared by reference count between the handlers and touched only on the UI thread;
// EncryptionState is the one record shared with job threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crypto.h"
#include "list_models.h"
#include "secret.h"

namespace kestrune::gui {

// What both folder browsers (the file picker and the destination panel) hold.
struct BrowseState {
    std::string current_dir;  // "" stands for the root places
    std::shared_ptr<FileEntryModel> entries;
};

struct PickerState : BrowseState {
    std::shared_ptr<SelectedItemModel> selection;
    std::optional<int> anchor_row;
};

struct DestState : BrowseState {
    std::string filename;
    std::optional<std::string> output;
};

struct PasswordUiState {
    SecretString password;
    SecretString confirm;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct EncryptionState {
    std::mutex mutex;
    CancelFlag cancel_flag;  // guarded by mutex; null while no job runs
    std::atomic<bool> running{false};
    // Every new archive's Argon2id parameters; tests lower them to keep key derivation quick.
    KdfParams kdf_params = DEFAULT_KDF_PARAMS;
};

}  // namespace kestrune::gui
