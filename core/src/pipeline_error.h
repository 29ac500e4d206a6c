// The one failure type of the two whole jobs: what the archive, the container or the job's own
// checks report, each kept as its layer gave it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "format_error.h"
#include "io.h"

namespace kestrune {

struct PipelineError {
    // The archive's kinds first, as the archive gives them; Format is the container's;
    // OutputIsInput, SameName, BeyondRestoreLimits and NothingStored refuse an encryption
    // before anything is placed.
    enum class Kind {
        Io,
        UnsafePath,
        NameTooLong,
        LimitExceeded,
        InvalidArchive,
        Format,
        OutputIsInput,
        SameName,
        BeyondRestoreLimits,
        NothingStored,
    };
    Kind kind = Kind::Io;
    IoError io{};  // Io
    // UnsafePath, NameTooLong: the entry name; LimitExceeded, BeyondRestoreLimits: the message
    // naming the limit (and, for the latter, the input that passes it); SameName: the name that
    // two inputs share
    std::string text;
    // Io: the source (a chosen input or an entry below one) that could not be listed or read,
    // empty when the failure is elsewhere; OutputIsInput: the input the output would replace
    std::filesystem::path source;
    FormatError format{FormatError::Kind::Io};  // Format
    // NothingStored: every input skipped, with why
    std::vector<ArchiveWarning> skipped;
    // Io: the destination's entry that a restored one clashes with, empty for other failures
    std::filesystem::path clash;

    static PipelineError from_io(IoError error) {
        PipelineError e;
        e.io = std::move(error);
        return e;
    }
    static PipelineError from_archive(ArchiveError error) {
        // A build stopped through its progress hook is a cancel like one seen at a chunk.
        if (error.kind == ArchiveError::Kind::Cancelled) {
            return from_format(FormatError::of(FormatError::Kind::Cancelled));
        }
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
    static PipelineError beyond_restore_limits(std::string message) {
        PipelineError e;
        e.kind = Kind::BeyondRestoreLimits;
        e.text = std::move(message);
        return e;
    }
    static PipelineError nothing_stored(std::vector<ArchiveWarning> skipped) {
        PipelineError e;
        e.kind = Kind::NothingStored;
        e.skipped = std::move(skipped);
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
            case ArchiveError::Kind::Cancelled:  // taken apart above
                return Kind::Format;
        }
        return Kind::Io;
    }
};

}  // namespace kestrune
