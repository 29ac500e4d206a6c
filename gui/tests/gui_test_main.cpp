// The bridge tests run offscreen, with the Fusion style, inside one application object.
#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQuickStyle>

#include <gtest/gtest.h>

#include "gui_test_support.h"

Q_IMPORT_QML_PLUGIN(KestrunePlugin)

namespace {

QtMessageHandler qt_output = nullptr;

// A warning of the toolkit (a binding that fails, a method or property it cannot find) fails the
// test that caused it.
void fail_on_warnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    qt_output(type, context, text);
    if ((type == QtWarningMsg || type == QtCriticalMsg) &&
        !kestrune::gui::testing::is_platform_notice(type, text)) {
        ADD_FAILURE() << "Qt: " << text.toStdString();
    }
}

}  // namespace

int main(int argc, char** argv) {
    qt_output = qInstallMessageHandler(fail_on_warnings);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
