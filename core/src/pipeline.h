// The engine's two whole jobs: files and folders into one .enc container, and a container back
// into a folder. Intermediate results live in temporary files and folders beside the result
// and are removed on every way out.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "archive.h"
#include "crypto.h"
#include "format.h"
#include "pipeline_error.h"
#include "secret.h"

namespace kestrune {

// Archives `inputs` into a temporary file beside `output`, then encrypts it into `output`.
// Returns the skipped inputs.
std::expected<std::vector<ArchiveWarning>, PipelineError> encrypt_paths_with_progress(
    std::span<const std::filesystem::path> inputs, const std::filesystem::path& output,
    const SecretString& password, const KdfParams& kdf, const ProgressFn& progress);

// Decrypts `input` chunk by chunk straight into the extractor, which fills a temporary folder
// beside `dest_dir`, then moves the folder (or its entries, when `dest_dir` exists) into place.
// The list returned is always empty.
std::expected<void, PipelineError> decrypt_to_dir_with_progress(
    const std::filesystem::path& input, const std::filesystem::path& dest_dir,
    const SecretString& password, const ProgressFn& progress);

}  // namespace kestrune
