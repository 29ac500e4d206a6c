/*
 * Gives every list model the surface QML expects of a ListModel: a count whose signal fires on
 * every insert, removal or reset, and get(row), which gathers a row into a map.
 */
#include "list_models.h"

namespace kestrune::gui {

ListModelBase::ListModelBase(QObject* parent) : QAbstractListModel(parent) {
    connect(this, &QAbstractItemModel::rowsInserted, this, &ListModelBase::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &ListModelBase::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &ListModelBase::countChanged);
}

QVariantMap ListModelBase::get(int row) const {
    QVariantMap out;
    if (row < 0 || row >= rowCount()) {
        return out;
    }
    const QModelIndex at = index(row);
    const QHash<int, QByteArray> names = roleNames();
    // Each value comes through the derived model's data(), so the map holds exactly the roles its
    // record lists.
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        out.insert(QString::fromUtf8(it.value()), data(at, it.key()));
    }
    return out;
}

}  // namespace kestrune::gui
