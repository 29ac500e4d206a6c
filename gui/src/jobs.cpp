/*
 * Starts the encryption and decryption jobs from the window's handlers, runs each on a detached
 * worker thread and brings its progress and outcome back to the UI thread. A start handler checks
 * the password, the selection and the output path, then begin_job stores a fresh cancel flag in
 * the shared EncryptionState and marks it running, so a second start returns early. The worker
 * calls the engine with report_progress as its callback, which queues a ProgressNotice for
 * apply_progress; hand_back queues the outcome for finish_encryption_job or finish_decryption_job,
 * whose finish_job clears the job and shows the result screen. cancel_encryption and
 * abandon_running_job reach the worker only through the cancel flag.
 */
#include "jobs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include "dest_handlers.h"
#include "error_descriptions.h"
#include "password_policy.h"
#include "path_text.h"
#include "pipeline.h"
#include "qt_text.h"

namespace kestrune::gui {

namespace {

namespace fs = std::filesystem;

QString display_path(const fs::path& path) {
    return to_qstring(path.native());
}

enum class Outcome { Succeeded, Failed };

// The screen is switched last, so the result screen appears with its state, title and message
// already set.
void show_result(AppWindow& app, Outcome outcome, const QString& title, const QString& message) {
    app.set_result_succeeded(outcome == Outcome::Succeeded);
    app.set_result_title(title);
    app.set_result_message(message);
    app.set_current_screen(ScreenId::Result);
}

void show_result(AppWindow& app, Outcome outcome, const std::string& title,
                 const std::string& message) {
    show_result(app, outcome, to_qstring(title), to_qstring(message));
}

// False once the event loop is gone: the notice or the outcome is then dropped.
template <class F>
bool post_to_ui(F&& task) {
    QCoreApplication* loop = QCoreApplication::instance();
    if (loop == nullptr) {
        return false;
    }
    // A queued call on the application object runs the task later, on the thread that owns that
    // object, so the window is only touched from the event loop.
    return QMetaObject::invokeMethod(loop, std::forward<F>(task), Qt::QueuedConnection);
}

// The job is running from here on, and the progress screen starts empty.
CancelFlag begin_job(AppWindow& app, EncryptionState& jobs) {
    // Each job gets a fresh flag shared with its worker, so clear_job dropping the state's
    // reference never frees the flag the worker still reads.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(jobs.mutex);
        jobs.cancel_flag = flag;
    }
    // Set before the thread is launched, so a second click during the launch already meets a
    // running job and returns.
    jobs.running = true;
    app.set_progress_percent(0);
    app.set_progress_text(QString());
    return flag;
}

void clear_job(EncryptionState& jobs) {
    // After this, cancel_encryption finds no flag and does nothing until the next begin_job.
    jobs.running = false;
    std::lock_guard lock(jobs.mutex);
    jobs.cancel_flag.reset();
}

// Moved whole into the worker thread; the AppWindow is a handle of its own, and encryption_state
// keeps the shared state alive until the outcome has been handled.
struct EncryptionJob {
    std::vector<fs::path> inputs;
    fs::path output;
    SecretString password;
    AppWindow app;
    CancelFlag cancel_flag;
    std::shared_ptr<EncryptionState> encryption_state;
    KdfParams kdf_params;
};

struct DecryptionJob {
    fs::path archive_path;
    fs::path dest_dir;
    SecretString password;
    AppWindow app;
    CancelFlag cancel_flag;
    std::shared_ptr<EncryptionState> encryption_state;
};

ProgressFn progress_function(const AppWindow& app, const CancelFlag& cancel) {
    return [app, cancel](const ProgressUpdate& update) {
        return report_progress(update, app, cancel);
    };
}

// The worker's last steps: the outcome goes to the UI thread; the password and the cancel flag
// go now rather than when the thread ends.
template <class Job>
void hand_back(Job& job, decltype(JobOutcome::result) result, fs::path output,
               void (*finish)(JobOutcome)) {
    // The outcome sits behind a shared_ptr so that the queued lambda, which must be copyable, can
    // still move it into `finish` when it runs. If the post fails, the outcome is dropped.
    auto shared = std::make_shared<JobOutcome>(
        JobOutcome{std::move(result), std::move(output), job.app, std::move(job.encryption_state)});
    post_to_ui([shared, finish] { finish(std::move(*shared)); });
    job.cancel_flag.reset();
    job.password.clear();
}

void run_encryption_job(EncryptionJob job) {
    auto result = encrypt_paths_with_progress(job.inputs, job.output, job.password, job.kdf_params,
                                              progress_function(job.app, job.cancel_flag));
    hand_back(job, std::move(result), job.output, finish_encryption_job);
    job.inputs.clear();
}

void run_decryption_job(DecryptionJob job) {
    auto restored = decrypt_to_dir_with_progress(job.archive_path, job.dest_dir, job.password,
                                                 progress_function(job.app, job.cancel_flag));
    // A restore has no warnings to give, only its failure.
    decltype(JobOutcome::result) result;
    if (!restored) {
        result = std::unexpected(std::move(restored.error()));
    }
    hand_back(job, std::move(result), job.dest_dir, finish_decryption_job);
}

// Shown as the engine's I/O error carrying the system's error number would be.
void show_system_error(AppWindow& app, int error) {
    // The error number goes through the same IoError and describe_pipeline_error path as an engine
    // failure, so the user sees the same title and message.
    const auto description =
        describe_pipeline_error(PipelineError::from_io(IoError::from_errno(error)));
    show_result(app, Outcome::Failed, description.title, description.message);
}

// A thread that cannot be started ends as an engine I/O error would.
template <class Job>
void launch(AppWindow& app, EncryptionState& jobs, Job job, void (*body)(Job)) {
    // std::thread throws std::system_error when no thread can be started; clear_job then undoes
    // begin_job so that a later start is not refused as already running.
    try {
        std::thread(body, std::move(job)).detach();
    } catch (const std::system_error& error) {
        clear_job(jobs);
        show_system_error(app, error.code().value());
    }
}

// The engine would hand such a path to the system cut at its NUL, where it names another file,
// possibly the source itself. Refused as the system refuses an invalid argument.
bool holds_nul(const fs::path& path) {
    return path_text::holds_nul(path.native());
}

// What dest_confirm records for a blank name: no file or folder at all.
bool names_nothing(const fs::path& path) {
    return path.empty();
}

bool is_folder(const fs::path& path) {
    // stat follows links, so a link to a folder counts as a folder; any failed stat, such as a
    // missing file, gives false.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Example: 1 of 8 bytes gives 12.5, rounded to 13; 1 of 3 gives 33.33, shown as 33. The result is
// kept within 0 to 255.
std::int32_t progress_percent_of(const ProgressUpdate& update) {
    if (update.bytes_total == 0) {
        return 100;
    }
    const double ratio =
        static_cast<double>(update.bytes_done) / static_cast<double>(update.bytes_total) * 100.0;
    // std::round rounds halves away from zero.
    return static_cast<std::int32_t>(std::clamp(std::round(ratio), 0.0, 255.0));
}

QString progress_text_of(const ProgressUpdate& update) {
    // No chunk to count yet: the bar alone shows how far the archive has come.
    if (update.phase == ProgressPhase::Archiving) {
        return QStringLiteral("Archivage…");
    }
    // chunk_index counts from zero: index 0 of 4 chunks reads "Chunk 1 / 4".
    return QStringLiteral("Chunk %1 / %2")
        .arg(QString::number(update.chunk_index + 1), QString::number(update.chunk_count));
}

// Runs on the worker thread: the text and percent are computed here, and the answer is false once
// the cancel flag is set, so the engine stops at its next report.
bool report_progress(const ProgressUpdate& update, const AppWindow& app, const CancelFlag& cancel) {
    ProgressNotice notice{progress_text_of(update), app, progress_percent_of(update)};
    post_to_ui([notice = std::move(notice)] { apply_progress(notice); });
    return !cancel->load();
}

void apply_progress(const ProgressNotice& notice) {
    AppWindow app = notice.app;
    // The window may have closed between posting and running this notice.
    if (!app.alive()) {
        return;
    }
    app.set_progress_percent(notice.percent);
    app.set_progress_text(notice.text);
}

void start_encryption(AppWindow& app, const std::shared_ptr<EncryptionState>& jobs,
                      const PasswordUiState& password, const JobSources& sources) {
    // With no window, or with a job already running, the click is ignored and nothing is shown.
    if (!app.alive() || jobs->running) {
        return;
    }
    // Copies, wiped when they go out of scope whatever the way out.
    SecretString password_copy = password.password;
    SecretString confirm_copy = password.confirm;
    if (auto valid = validate_new_password(password_copy.view(), confirm_copy.view()); !valid) {
        show_result(app, Outcome::Failed, std::string("Mot de passe refusé"),
                    valid.error().display());
        return;
    }
    std::vector<fs::path> inputs = sources.selection_paths();
    if (inputs.empty()) {
        show_result(
            app, Outcome::Failed, std::string("Aucun fichier sélectionné"),
            std::string("Choisissez au moins un fichier ou un dossier avant de continuer."));
        return;
    }
    const std::optional<fs::path> chosen = sources.chosen_output();
    fs::path output = chosen ? *chosen : sources.default_output_path(inputs);
    // Checked before begin_job, so a refused path leaves no job marked as running.
    if (names_nothing(output) || holds_nul(output) || std::ranges::any_of(inputs, holds_nul)) {
        show_system_error(app, EINVAL);
        return;
    }

    CancelFlag flag = begin_job(app, *jobs);
    launch(app, *jobs,
           EncryptionJob{std::move(inputs), std::move(output), std::move(password_copy),
                         AppWindow(app.window()), flag, jobs, jobs->kdf_params},
           run_encryption_job);
}

void start_decryption(AppWindow& app, const std::shared_ptr<EncryptionState>& jobs,
                      const PasswordUiState& password, const JobSources& sources) {
    if (!app.alive() || jobs->running) {
        return;
    }
    SecretString password_copy = password.password;
    // Decryption only needs a non-empty password; the engine judges whether it is right.
    if (password_copy.empty()) {
        show_result(app, Outcome::Failed, std::string("Mot de passe requis"),
                    std::string("Saisissez le mot de passe de l'archive."));
        return;
    }
    const std::vector<fs::path> items = sources.selection_paths();
    if (items.empty()) {
        show_result(app, Outcome::Failed, std::string("Aucun fichier sélectionné"),
                    std::string("Choisissez une archive .enc à déchiffrer avant de continuer."));
        return;
    }
    // Exactly one item is accepted, and it must not be a folder as stat sees it.
    if (items.size() > 1) {
        show_result(app, Outcome::Failed, std::string("Sélection invalide"),
                    std::string("Sélectionnez une seule archive .enc à la fois."));
        return;
    }
    if (is_folder(items.front())) {
        show_result(app, Outcome::Failed, std::string("Sélection invalide"),
                    std::string("Sélectionnez un fichier .enc, pas un dossier."));
        return;
    }
    const std::optional<fs::path> chosen = sources.chosen_output();
    fs::path dest = chosen ? *chosen : sources.default_decrypt_dir(items.front());
    if (names_nothing(dest) || holds_nul(dest) || holds_nul(items.front())) {
        show_system_error(app, EINVAL);
        return;
    }

    CancelFlag flag = begin_job(app, *jobs);
    launch(app, *jobs,
           DecryptionJob{items.front(), std::move(dest), std::move(password_copy),
                         AppWindow(app.window()), flag, jobs},
           run_decryption_job);
}

void cancel_encryption(EncryptionState& jobs) {
    // Under the mutex, so this sees either the current job's flag or none, never one being
    // replaced. The same flag stops a decryption.
    std::lock_guard lock(jobs.mutex);
    if (jobs.cancel_flag) {
        jobs.cancel_flag->store(true);
    }
}

namespace {

// The engine reports a cancel as a format error of kind Cancelled.
bool is_cancelled(const PipelineError& error) {
    return error.kind == PipelineError::Kind::Format &&
           error.format.kind == FormatError::Kind::Cancelled;
}

void finish_job(JobOutcome& outcome, const QString& success_title, const QString& success_message,
                const QString& cancelled_title, const QString& cancelled_message) {
    AppWindow app = outcome.app;
    // With the window gone, nothing is shown and the job state is left as it is.
    if (!app.alive()) {
        return;
    }
    clear_job(*outcome.encryption_state);
    if (outcome.result) {
        show_result(app, Outcome::Succeeded, success_title, success_message);
        return;
    }
    // A cancel gets its own texts rather than the engine's error description.
    if (is_cancelled(outcome.result.error())) {
        show_result(app, Outcome::Failed, cancelled_title, cancelled_message);
        return;
    }
    const ErrorDescription description = describe_pipeline_error(outcome.result.error());
    show_result(app, Outcome::Failed, description.title, description.message);
}

}  // namespace

void finish_encryption_job(JobOutcome outcome) {
    // Built even for a failed job; finish_job uses the message only on success. With two warnings
    // it reads "Fichier créé : path (2 élément(s) ignoré(s), …)" followed by one "path : message"
    // line per warning.
    QString message = QStringLiteral("Fichier créé : ") + display_path(outcome.output);
    if (outcome.result && !outcome.result->empty()) {
        const auto& warnings = *outcome.result;
        // One substitution pass: a "%2" inside the path stays as it is.
        message =
            QStringLiteral("Fichier créé : %1 (%2 élément(s) ignoré(s), voir détails ci-dessous)")
                .arg(display_path(outcome.output), QString::number(warnings.size()));
        for (const ArchiveWarning& warning : warnings) {
            message += QStringLiteral("\n") + display_path(warning.path) + QStringLiteral(" : ") +
                       to_qstring(warning.message);
        }
    }
    finish_job(outcome, QStringLiteral("Chiffrement réussi"), message,
               QStringLiteral("Chiffrement annulé"), QStringLiteral("Aucun fichier n'a été créé."));
}

void finish_decryption_job(JobOutcome outcome) {
    finish_job(outcome, QStringLiteral("Déchiffrement réussi"),
               QStringLiteral("Fichiers restitués dans : ") + display_path(outcome.output),
               QStringLiteral("Déchiffrement annulé"),
               QStringLiteral("Aucun fichier n'a été extrait."));
}

// Each function reads the shared records when it is called, so a start handler sees the selection
// and destination as they are at the moment of the click.
JobSources job_sources(std::shared_ptr<PickerState> picker, std::shared_ptr<DestState> dest) {
    return JobSources{
        .selection_paths =
            [picker] {
                std::vector<fs::path> paths;
                for (const SelectedItem& item : picker->selection->rows()) {
                    paths.emplace_back(item.os_path);
                }
                return paths;
            },
        .chosen_output = [dest]() -> std::optional<fs::path> {
            // An unset output means the destination panel made no choice, and the start handler
            // falls back to the default proposal.
            if (!dest->output) {
                return std::nullopt;
            }
            return fs::path(*dest->output);
        },
        .default_output_path =
            [](std::span<const fs::path> paths) {
                std::vector<std::string> texts;
                for (const fs::path& p : paths) {
                    texts.push_back(p.string());
                }
                return fs::path(default_output_path(texts));
            },
        .default_decrypt_dir =
            [](const fs::path& archive) { return fs::path(default_decrypt_dir(archive.string())); },
    };
}

void install_job_handlers(AppWindow app, std::shared_ptr<EncryptionState> jobs,
                          std::shared_ptr<PasswordUiState> password, JobSources sources) {
    // One copy of the sources is shared by both start handlers; the lambdas are mutable because
    // the start functions take the window by non-const reference.
    auto shared_sources = std::make_shared<JobSources>(std::move(sources));
    app.on_start_encryption([app, jobs, password, shared_sources]() mutable {
        start_encryption(app, jobs, *password, *shared_sources);
    });
    app.on_start_decryption([app, jobs, password, shared_sources]() mutable {
        start_decryption(app, jobs, *password, *shared_sources);
    });
    app.on_cancel_encryption([jobs] { cancel_encryption(*jobs); });
}

// The worker is signalled but not joined; remove_live_temporaries clears its temporary files and
// folders right away.
void abandon_running_job(EncryptionState& jobs) {
    if (!jobs.running) {
        return;
    }
    cancel_encryption(jobs);
    remove_live_temporaries();
}

void end_process_if_job_running(EncryptionState& jobs, int status) {
    if (!jobs.running) {
        return;
    }
    abandon_running_job(jobs);
    // std::_Exit neither flushes C streams nor runs destructors or atexit handlers, so every open
    // stream is flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace kestrune::gui
