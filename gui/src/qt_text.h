// Text of the engine, the file system and the generated tables as Qt text.
#pragma once

#include <QString>

#include <string_view>

namespace kestrune::gui {

// UTF-8 as Qt text; every invalid sequence becomes U+FFFD.
inline QString to_qstring(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Empty, or white space only, as Qt's text fields judge it.
inline bool is_blank(const QString& text) {
    return text.trimmed().isEmpty();
}

}  // namespace kestrune::gui
