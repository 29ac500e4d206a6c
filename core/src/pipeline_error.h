// The one failure type of the two whole jobs: what the archive, the container or the job's own
// checks report, each kept as its layer gave it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "archive.h"
#include "format_error.h"
#include "io.h"

namespace kestrune {

struct PipelineError {
    // The archive's kinds first, as the archive gives them; Format is the container's;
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
    // Io: the destination's entry that a restored one clashes with, empty for other failures
    std::filesystem::path clash;

    static PipelineError from_io(IoError error) {
        PipelineError e;
        e.io = std::move(error);
        return e;
    }
    static PipelineError from_archive(ArchiveError error) {
        PipelineError e;
        e.kind = of(error.kind);
        e.io = std::move(error.io);
        e.text = std::move(error.text);
        e.source = std::move(error.source);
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
        PipelineError e;
        e.kind = Kind::SameName;
        e.text = std::move(name);
        return e;
    }

  private:
    static Kind of(ArchiveError::Kind kind) {
        switch (kind) {
            case ArchiveError::Kind::Io:
                return Kind::Io;
            case ArchiveError::Kind::UnsafePath:
                return Kind::UnsafePath;
            case ArchiveError::Kind::NameTooLong:
                return Kind::NameTooLong;
            case ArchiveError::Kind::LimitExceeded:
                return Kind::LimitExceeded;
            case ArchiveError::Kind::InvalidArchive:
                return Kind::InvalidArchive;
        }
        return Kind::Io;
    }
};

}  // namespace kestrune
