/*
 * Serves the licence texts built into the program from included tables: the component list, the
 * combined licence text of the components and the application's own notice. texte_licence turns a
 * notice into plain display lines, split_licence_paragraphs cuts a text at blank lines, and
 * library_licence_rows and licence_paragraph_rows build the rows the window lists.
 */
#include "licence.h"

#include <QStringList>

#include "qt_text.h"

namespace kestrune::gui {
namespace {

#include "app_licence.inc"
#include "components.inc"
#include "licence_texts.inc"

// Example: "## **Title** <x>" loses its leading "##" and space, then every "**", "<" and ">", and
// becomes "Title x".
QString reduce_line(QString line) {
    qsizetype start = 0;
    while (start < line.size() && line[start] == QLatin1Char('#')) {
        ++start;
    }
    while (start < line.size() && line[start].isSpace()) {
        ++start;
    }
    line.remove(0, start);
    line.remove(QStringLiteral("**"));
    line.remove(QLatin1Char('<'));
    line.remove(QLatin1Char('>'));
    return line;
}

}  // namespace

std::span<const ComponentRow> component_table() {
    return kComponents;
}

std::string_view components_licence_text() {
    // sizeof counts the array's final terminator, which the view leaves out.
    return {kLicenceTexts, sizeof(kLicenceTexts) - 1};
}

std::string_view app_licence_notice() {
    return {kAppLicence, sizeof(kAppLicence) - 1};
}

// Lines end at "\n", with a trailing "\r" dropped; a text ending in "\n" yields no empty last
// line. Example: "a\r\nb\n" gives "a" and "b".
QString texte_licence(std::string_view notice) {
    QStringList lines;
    std::size_t pos = 0;
    while (pos < notice.size()) {
        std::size_t end = notice.find('\n', pos);
        const bool last = end == std::string_view::npos;
        std::string_view line = notice.substr(pos, last ? std::string_view::npos : end - pos);
        if (!last && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines << reduce_line(to_qstring(line));
        if (last) {
            break;
        }
        pos = end + 1;
    }
    return lines.join(QLatin1Char('\n'));
}

// Example: "A\n\nB\n\n\nC" gives "A", "B" and "\nC"; pieces that is_blank judges blank are
// dropped.
std::vector<QString> split_licence_paragraphs(std::string_view text) {
    std::vector<QString> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find("\n\n", pos);
        const std::string_view piece =
            text.substr(pos, end == std::string_view::npos ? end : end - pos);
        QString paragraph = to_qstring(piece);
        if (!is_blank(paragraph)) {
            out.push_back(std::move(paragraph));
        }
        if (end == std::string_view::npos) {
            return out;
        }
        pos = end + 2;
    }
}

std::vector<LibraryLicense> library_licence_rows() {
    std::vector<LibraryLicense> rows;
    rows.reserve(component_table().size());
    for (const ComponentRow& row : component_table()) {
        // Each row's name reads as the component's name, a space, then its version.
        rows.push_back({.licence = to_qstring(row.licence),
                        .name = to_qstring(row.name) + QLatin1Char(' ') + to_qstring(row.version)});
    }
    return rows;
}

std::vector<LicenceParagraph> licence_paragraph_rows() {
    std::vector<LicenceParagraph> rows;
    for (QString& p : split_licence_paragraphs(components_licence_text())) {
        rows.push_back({.text = std::move(p)});
    }
    return rows;
}

}  // namespace kestrune::gui
