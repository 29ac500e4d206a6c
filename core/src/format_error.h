// The container's failures, with their French display texts.
#pragma once

#include <string>

#include "crypto.h"
#include "io.h"

namespace kestrune {

struct FormatError {
    enum class Kind { WrongPassword, Corrupted, Truncated, InvalidHeader, Io, Crypto, Cancelled };
    Kind kind;
    // Set for Io.
    IoError io{};
    // Set for Crypto.
    CryptoError crypto{CryptoErrorKind::InvalidParams};

    static FormatError of(Kind kind) { return FormatError{kind}; }
    static FormatError from_io(IoError error) { return FormatError{Kind::Io, std::move(error)}; }
    static FormatError from_crypto(CryptoError error) {
        return FormatError{Kind::Crypto, {}, error};
    }
    std::string display() const;
};

}  // namespace kestrune
