// Entry names: what the reader accepts as a relative path below the destination.
#include "archive.h"

namespace kestrune {

namespace fs = std::filesystem;

std::expected<fs::path, PipelineError> validate_relative_path(std::string_view name) {
    auto refuse = [name] { return std::unexpected(PipelineError::unsafe_path(std::string(name))); };
    // No file system can hold a NUL byte in a name.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
        return refuse();
    }
    fs::path result;
    bool first = true;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        const std::string_view part = name.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty()) {
            continue;
        }
        if (part == "..") {
            return refuse();
        }
        if (part == ".") {
            if (first) {
                return refuse();
            }
            continue;
        }
        first = false;
        result /= fs::path(std::string(part));
    }
    if (result.empty()) {
        return refuse();
    }
    return result;
}

}  // namespace kestrune
