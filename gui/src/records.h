// The rows the bridge publishes on App. Every text is display text, already formatted.
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

#include <string>
#include <tuple>

namespace kestrune::gui {

// Role ids start after Qt's own; role names are the field names the screens read.
enum : int { kFirstRole = 0x0100 };

// One role of a record: the name the screens read and the field it shows. Each record's
// `roles()` lists them; the role ids follow that order from kFirstRole.
template <class Record, class Field>
struct Role {
    const char* name;
    Field Record::*field;
};

struct SelectedItem {
    QString path;
    QString name;
    QString size;
    bool is_dir = false;
    // The path as the system's bytes, the row's identity; `path` is its display text. Not a role.
    std::string os_path;

    static constexpr auto roles() {
        return std::tuple{Role{"path", &SelectedItem::path}, Role{"name", &SelectedItem::name},
                          Role{"size", &SelectedItem::size}, Role{"is_dir", &SelectedItem::is_dir}};
    }
    bool operator==(const SelectedItem&) const = default;
};

struct FileEntry {
    QString path;
    QString kind;
    QString name;
    QString size;
    bool is_dir = false;
    bool selected = false;
    // As in SelectedItem: what the row leads back to in the file system. Not a role.
    std::string os_path;

    static constexpr auto roles() {
        return std::tuple{
            Role{"path", &FileEntry::path},     Role{"kind", &FileEntry::kind},
            Role{"name", &FileEntry::name},     Role{"size", &FileEntry::size},
            Role{"is_dir", &FileEntry::is_dir}, Role{"selected", &FileEntry::selected}};
    }
    bool operator==(const FileEntry&) const = default;
};

struct BreadcrumbSegment {
    QString path;
    QString label;
    // As in FileEntry: the folder the segment opens, by its bytes. Not a role.
    std::string os_path;

    static constexpr auto roles() {
        return std::tuple{Role{"path", &BreadcrumbSegment::path},
                          Role{"label", &BreadcrumbSegment::label}};
    }
    bool operator==(const BreadcrumbSegment&) const = default;
};

struct LibraryLicense {
    QString licence;
    QString name;

    static constexpr auto roles() {
        return std::tuple{Role{"licence", &LibraryLicense::licence},
                          Role{"name", &LibraryLicense::name}};
    }
    bool operator==(const LibraryLicense&) const = default;
};

// One paragraph of the components' licence text.
struct LicenceParagraph {
    QString text;

    static constexpr auto roles() { return std::tuple{Role{"text", &LicenceParagraph::text}}; }
    bool operator==(const LicenceParagraph&) const = default;
};

}  // namespace kestrune::gui
