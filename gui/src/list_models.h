// The shared list models published on App. Each is created once and held by reference count:
// the bridge keeps one reference in its state, App shows the same object, so a row the bridge
// changes shows at once. Row changes use dataChanged for one row and a reset for a new listing.
#pragma once

#include <QAbstractListModel>
#include <QVariantMap>

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "records.h"

namespace kestrune::gui {

// What QML sees of every model: `count` and `get(row)`, as a ListModel offers.
class ListModelBase : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
  public:
    explicit ListModelBase(QObject* parent = nullptr);
    int count() const { return rowCount(); }
    // The row's fields by role name; empty for a row outside the model.
    Q_INVOKABLE QVariantMap get(int row) const;

  signals:
    void countChanged();
};

template <class Record>
class RecordListModel final : public ListModelBase {
  public:
    explicit RecordListModel(std::vector<Record> rows = {}, QObject* parent = nullptr)
        : ListModelBase(parent), rows_(std::move(rows)) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        const Record* r = row(index.row());
        return index.isValid() && r != nullptr ? role_value(*r, role) : QVariant();
    }
    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        int id = kFirstRole;
        std::apply([&](const auto&... role) { (names.insert(id++, role.name), ...); },
                   Record::roles());
        return names;
    }

    const std::vector<Record>& rows() const { return rows_; }
    int size() const { return static_cast<int>(rows_.size()); }
    // Null for a row outside the model (a negative one included).
    const Record* row(int i) const {
        return i >= 0 && i < size() ? &rows_[static_cast<std::size_t>(i)] : nullptr;
    }

    void reset(std::vector<Record> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    void append(Record r) {
        beginInsertRows({}, size(), size());
        rows_.push_back(std::move(r));
        endInsertRows();
    }
    // Writes the row back whole, so that its view updates; false when it does not exist.
    bool set_row(int i, Record r) {
        if (row(i) == nullptr) {
            return false;
        }
        rows_[static_cast<std::size_t>(i)] = std::move(r);
        const QModelIndex at = index(i);
        emit dataChanged(at, at);
        return true;
    }
    bool remove_row(int i) {
        if (row(i) == nullptr) {
            return false;
        }
        beginRemoveRows({}, i, i);
        rows_.erase(rows_.begin() + i);
        endRemoveRows();
        return true;
    }

  private:
    static QVariant role_value(const Record& r, int id) {
        QVariant value;
        int at = kFirstRole;
        std::apply(
            [&](const auto&... role) {
                ((at++ == id ? void(value = QVariant::fromValue(r.*role.field)) : void()), ...);
            },
            Record::roles());
        return value;
    }

    std::vector<Record> rows_;
};

using SelectedItemModel = RecordListModel<SelectedItem>;
using FileEntryModel = RecordListModel<FileEntry>;
using BreadcrumbModel = RecordListModel<BreadcrumbSegment>;
using LibraryLicenseModel = RecordListModel<LibraryLicense>;
using LicenceParagraphModel = RecordListModel<LicenceParagraph>;

}  // namespace kestrune::gui
