// The rows the bridge publishes on App. Every text is display text, already formatted.
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

#include <string>

namespace kestrune::gui {

// Role ids start after Qt's own; role names are the field names the screens read.
enum : int { kFirstRole = 0x0100 };

struct SelectedItem {
    QString path;
    QString name;
    QString size;
    bool is_dir = false;
    // The path as the system's bytes, the row's identity; `path` is its display text. Not a role.
    std::string os_path;

    static QHash<int, QByteArray> role_names() {
        return {{kFirstRole, "path"},
                {kFirstRole + 1, "name"},
                {kFirstRole + 2, "size"},
                {kFirstRole + 3, "is_dir"}};
    }
    QVariant role(int id) const {
        switch (id - kFirstRole) {
            case 0:
                return path;
            case 1:
                return name;
            case 2:
                return size;
            case 3:
                return is_dir;
        }
        return {};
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

    static QHash<int, QByteArray> role_names() {
        return {{kFirstRole, "path"},     {kFirstRole + 1, "kind"},   {kFirstRole + 2, "name"},
                {kFirstRole + 3, "size"}, {kFirstRole + 4, "is_dir"}, {kFirstRole + 5, "selected"}};
    }
    QVariant role(int id) const {
        switch (id - kFirstRole) {
            case 0:
                return path;
            case 1:
                return kind;
            case 2:
                return name;
            case 3:
                return size;
            case 4:
                return is_dir;
            case 5:
                return selected;
        }
        return {};
    }
    bool operator==(const FileEntry&) const = default;
};

struct BreadcrumbSegment {
    QString path;
    QString label;
    // As in FileEntry: the folder the segment opens, by its bytes. Not a role.
    std::string os_path;

    static QHash<int, QByteArray> role_names() {
        return {{kFirstRole, "path"}, {kFirstRole + 1, "label"}};
    }
    QVariant role(int id) const {
        switch (id - kFirstRole) {
            case 0:
                return path;
            case 1:
                return label;
        }
        return {};
    }
    bool operator==(const BreadcrumbSegment&) const = default;
};

struct LibraryLicense {
    QString licence;
    QString name;
    QString note;

    static QHash<int, QByteArray> role_names() {
        return {{kFirstRole, "licence"}, {kFirstRole + 1, "name"}, {kFirstRole + 2, "note"}};
    }
    QVariant role(int id) const {
        switch (id - kFirstRole) {
            case 0:
                return licence;
            case 1:
                return name;
            case 2:
                return note;
        }
        return {};
    }
    bool operator==(const LibraryLicense&) const = default;
};

// One paragraph of the components' licence text.
struct LicenceParagraph {
    QString text;

    static QHash<int, QByteArray> role_names() { return {{kFirstRole, "text"}}; }
    QVariant role(int id) const { return id == kFirstRole ? QVariant(text) : QVariant(); }
    bool operator==(const LicenceParagraph&) const = default;
};

}  // namespace kestrune::gui
