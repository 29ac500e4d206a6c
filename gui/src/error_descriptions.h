// The French title and message of the result screen for every error a job can end with.
#pragma once

#include <string>

#include "io.h"
#include "pipeline_error.h"

namespace kestrune::gui {

struct ErrorDescription {
    std::string title;
    std::string message;
    bool operator==(const ErrorDescription&) const = default;
};

ErrorDescription describe_pipeline_error(const PipelineError& error);

// The message for an I/O error, wherever it sits in the error.
std::string describe_io_error(const IoError& error);

}  // namespace kestrune::gui
