// Built-in texts: the application's licence notice and, generated at build time, the table of
// components the application is built from and their licence texts.
#pragma once

#include <QString>

#include <span>
#include <string_view>
#include <vector>

namespace kestrune::gui {

struct ComponentRow {
    std::string_view name;
    std::string_view version;
    std::string_view licence;  // SPDX-style expression
};

// Sorted by name, then version, in byte order.
std::span<const ComponentRow> component_table();
std::string_view components_licence_text();
std::string_view app_licence_notice();

// The notice reduced to plain lines: no heading marks, leading blanks, "**", "<" or ">".
QString texte_licence(std::string_view notice);

// The paragraphs between "\n\n" separators; blank pieces dropped, the others kept as they are.
std::vector<QString> split_licence_paragraphs(std::string_view text);

}  // namespace kestrune::gui
