#include "toolkit_info.h"

#include <QFileInfo>
#include <QLibraryInfo>
#include <QUrl>
#include <QtGlobal>

namespace {

// Debian ships the logo with Qt's documentation template (qt6-base-dev);
// without it the card shows the name and version alone.
QString find_logo() {
    const QString path = QLibraryInfo::path(QLibraryInfo::DocumentationPath) +
                         QStringLiteral("/global/template/images/Qt-logo.png");
    if (!QFileInfo(path).isFile()) {
        return {};
    }
    return QUrl::fromLocalFile(path).toString();
}

}  // namespace

ToolkitInfo::ToolkitInfo(QObject* parent) : QObject(parent), logo_source_(find_logo()) {}

QString ToolkitInfo::version() const {
    return QString::fromLatin1(qVersion());
}
