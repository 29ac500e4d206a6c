// The one failure type of the pipelines and of the archive they write and read. It may carry a
// container failure, so it sits below both the archive and the container.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "format_error.h"
#include "io.h"

namespace kestrune {

struct PipelineError {
    // OutputIsInput and SameName refuse an encryption before anything is written.
    enum class Kind {
        Io,
        UnsafePath,
        NameTooLong,
        LimitExceeded,
        InvalidArchive,
        Format,
        OutputIsInput,
        SameName,
    };
    Kind kind = Kind::Io;
    IoError io{};  // Io
    // UnsafePath, NameTooLong: the entry name; LimitExceeded: the message; SameName: the name
    // that two inputs share
    std::string text;
    // Io: the source (a chosen input or an entry below one) that could not be listed or read,
    // empty when the failure is elsewhere; OutputIsInput: the input the output would replace
    std::filesystem::path source;
    FormatError format{FormatError::Kind::Io};  // Format

    static PipelineError from_io(IoError error) {
        PipelineError e;
        e.kind = Kind::Io;
        e.io = std::move(error);
        return e;
    }
    static PipelineError source_unreadable(std::filesystem::path source, IoError error) {
        PipelineError e = from_io(std::move(error));
        e.source = std::move(source);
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
    static PipelineError output_is_input(std::filesystem::path input) {
        PipelineError e;
        e.kind = Kind::OutputIsInput;
        e.source = std::move(input);
        return e;
    }
    static PipelineError same_name(std::string name) {
        return with_text(Kind::SameName, std::move(name));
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
