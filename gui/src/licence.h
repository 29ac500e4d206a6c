// Built-in texts: the application's licence notice and, generated at build time, the table of
// components the application is built from and their licence texts.
#pragma once

#include <QString>

#include <span>
#include <string_view>
#include <vector>

#include "records.h"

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

// What the information screen lists: one row per component, in table order, its name followed
// by one space and its version; and the components' licence text, one row per paragraph.
std::vector<LibraryLicense> library_licence_rows();
std::vector<LicenceParagraph> licence_paragraph_rows();

}  // namespace kestrune::gui
