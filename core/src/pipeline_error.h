// The one failure type of the pipelines and of the archive they write and read. It may carry a
// container failure, so it sits below both the archive and the container.
#pragma once

#include <string>
#include <utility>

#include "format_error.h"
#include "io.h"

namespace kestrune {

struct PipelineError {
    enum class Kind { Io, UnsafePath, NameTooLong, LimitExceeded, InvalidArchive, Format };
    Kind kind = Kind::Io;
    IoError io{};      // Io
    std::string text;  // UnsafePath, NameTooLong: the entry name; LimitExceeded: the message
    FormatError format{FormatError::Kind::Io};  // Format

    static PipelineError from_io(IoError error) {
        PipelineError e;
        e.kind = Kind::Io;
        e.io = std::move(error);
        return e;
    }
    static PipelineError unsafe_path(std::string name) { return with_text(Kind::UnsafePath, name); }
    static PipelineError name_too_long(std::string name) {
        return with_text(Kind::NameTooLong, std::move(name));
    }
    static PipelineError limit_exceeded(std::string message) {
        return with_text(Kind::LimitExceeded, std::move(message));
    }
    static PipelineError invalid_archive() {
        PipelineError e;
        e.kind = Kind::InvalidArchive;
        return e;
    }
    static PipelineError from_format(FormatError error) {
        PipelineError e;
        e.kind = Kind::Format;
        e.format = std::move(error);
        return e;
    }

  private:
    static PipelineError with_text(Kind kind, std::string text) {
        PipelineError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
};

}  // namespace kestrune
