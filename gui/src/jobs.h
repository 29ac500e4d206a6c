// Encryption and decryption jobs: one detached worker thread each, progress and the outcome
// posted back to the UI thread, one job at a time.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <QString>

#include "app_window.h"
#include "archive.h"
#include "crypto.h"
#include "format.h"
#include "password_state.h"
#include "pipeline_error.h"
#include "secret.h"
#include "state.h"

namespace kestrune::gui {

// Where the start handlers read the selection and the destination panel's choice.
struct JobSources {
    std::function<std::vector<std::filesystem::path>()> selection_paths;
    std::function<std::optional<std::filesystem::path>()> chosen_output;
    std::function<std::filesystem::path(std::span<const std::filesystem::path>)>
        default_output_path;
    std::function<std::filesystem::path(const std::filesystem::path&)> default_decrypt_dir;
};

struct ProgressNotice {
    QString text;
    AppWindow app;
    std::int32_t percent = 0;
};

struct JobOutcome {
    std::expected<std::vector<ArchiveWarning>, PipelineError> result;
    std::filesystem::path output;
    AppWindow app;
    std::shared_ptr<EncryptionState> encryption_state;
};

// Rounded half away from zero; 100 for an empty total.
std::int32_t progress_percent_of(const ProgressUpdate& update);
QString progress_text_of(const ProgressUpdate& update);

// Worker side: posts the notice and answers whether to go on.
bool report_progress(const ProgressUpdate& update, const AppWindow& app, const CancelFlag& cancel);
void apply_progress(const ProgressNotice& notice);

void start_encryption(AppWindow& app, const std::shared_ptr<EncryptionState>& jobs,
                      const PasswordUiState& password, const JobSources& sources);
void start_decryption(AppWindow& app, const std::shared_ptr<EncryptionState>& jobs,
                      const PasswordUiState& password, const JobSources& sources);
void cancel_encryption(EncryptionState& jobs);

void finish_encryption_job(JobOutcome outcome);
void finish_decryption_job(JobOutcome outcome);

// The picker's selection and the destination panel's choice and proposals.
JobSources job_sources(std::shared_ptr<PickerState> picker, std::shared_ptr<DestState> dest);

void install_job_handlers(AppWindow app, std::shared_ptr<EncryptionState> jobs,
                          std::shared_ptr<PasswordUiState> password, JobSources sources);

// For a window closed while a job runs: the worker is told to stop and is not waited for, and
// its temporary files and folders are removed now, before the process ends.
void abandon_running_job(EncryptionState& jobs);

// After the event loop: with a job still running, abandons it and ends the process with
// `status` at once (the worker must not outlive the objects a normal exit destroys); without
// one, returns.
void end_process_if_job_running(EncryptionState& jobs, int status);

}  // namespace kestrune::gui
