#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

// What the information screen's about card shows of the toolkit: Qt offers no
// about panel to Qt Quick, so the card draws its own from these values.
class ToolkitInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString logo_source READ logo_source CONSTANT)

  public:
    explicit ToolkitInfo(QObject* parent = nullptr);

    QString name() const { return QStringLiteral("Qt"); }
    // The version loaded at run time, which may be newer than the one built against.
    QString version() const;
    // A file URL of the Qt logo when the system has one installed, else empty.
    QString logo_source() const { return logo_source_; }

  private:
    QString logo_source_;
};
