// The walk alone, as a build runs it: the entries and warnings of a folder's tree, in the
// archive's order. The engine calls it only from within; the tests reach it here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "archive.h"

namespace kestrune {

std::expected<void, ArchiveError> walk_dir(const std::filesystem::path& folder,
                                           const std::string& archive_name,
                                           std::vector<ArchiveEntry>& entries,
                                           std::vector<ArchiveWarning>& warnings);

}  // namespace kestrune
