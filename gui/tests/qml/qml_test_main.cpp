// Qt Quick Test runner: each tst_*.qml gets a `Harness` singleton (import KestruneTest) that
// creates the real App with the real bridge, as start-up does, hands a screen created alone the
// built-in data the bridge would give it, and synthesizes what QML cannot.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <QDragEnterEvent>
#include <QDropEvent>

#include <memory>
#include <optional>

#include "gui_test_support.h"
#include "licence.h"
#include "list_models.h"

Q_IMPORT_QML_PLUGIN(KestrunePlugin)

namespace kestrune::gui::testing {

class Harness : public QObject {
    Q_OBJECT
  public:
    explicit Harness(QQmlEngine* engine) : engine_(engine) {}

    // A started App, shown at its preferred size. The previous one, if any, is released.
    // `env` may hold home, demo_screen, demo_dark, demo_picker_path.
    Q_INVOKABLE QObject* start_app(const QVariantMap& env = {}) {
        started_.reset();
        StartupEnvironment startup;
        startup.home = env.contains("home") ? env.value("home").toString().toStdString()
                                            : QDir::homePath().toStdString();
        auto text = [&](const char* key) -> std::optional<QString> {
            return env.contains(key) ? std::optional(env.value(key).toString()) : std::nullopt;
        };
        startup.demo_screen = text("demo_screen");
        startup.demo_dark = text("demo_dark");
        startup.demo_picker_path = text("demo_picker_path");
        started_ = std::make_unique<StartedApp>(testing::start_app(*engine_, startup));
        started_->window->show();
        if (!QTest::qWaitForWindowExposed(started_->window.get())) {
            qWarning("start_app: the window was never exposed");
        }
        return started_->window.get();
    }

    Q_INVOKABLE void release_app() {
        started_.reset();
        started_ = nullptr;
    }

    // A file of `size` bytes in a folder removed at the end of the run.
    Q_INVOKABLE QString make_file(const QString& name, int size) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(size, 'x'));
        return path;
    }
    Q_INVOKABLE QString make_folder(const QString& name) {
        QDir(dir_.path()).mkpath(name);
        return dir_.filePath(name);
    }
    Q_INVOKABLE bool remove_path(const QString& path) { return QFile::remove(path); }

    // Drags local files onto the window and drops them at (x, y), through the window's events.
    Q_INVOKABLE bool drop_files(QObject* window, const QStringList& paths, int x = 450,
                                int y = 400) {
        QList<QUrl> urls;
        for (const QString& p : paths) {
            urls << QUrl::fromLocalFile(p);
        }
        QMimeData mime;
        mime.setUrls(urls);
        const QPoint at(x, y);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        if (!enter.isAccepted()) {
            return false;
        }
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &drop);
        return drop.isAccepted();
    }

    Q_INVOKABLE QString screenshot_folder() const { return testing::screenshot_folder(); }

    // A press of `key` flagged as the keyboard's auto-repeat, which QtTest cannot send.
    Q_INVOKABLE void send_repeated_key(QObject* window, int key) {
        const QString text = key == Qt::Key_Return ? QStringLiteral("\r") : QString();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text, /*autorep=*/true);
        QCoreApplication::sendEvent(window, &press);
    }

    // The information screen's inputs as start-up writes them on App, the lists built once.
    Q_INVOKABLE QVariantMap info_inputs() {
        if (!library_licences_) {
            library_licences_ = std::make_unique<LibraryLicenseModel>(library_licence_rows());
            licence_texts_ = std::make_unique<LicenceParagraphModel>(licence_paragraph_rows());
            QQmlEngine::setObjectOwnership(library_licences_.get(), QQmlEngine::CppOwnership);
            QQmlEngine::setObjectOwnership(licence_texts_.get(), QQmlEngine::CppOwnership);
        }
        return {{"engine_version", QStringLiteral(KESTRUNE_ENGINE_VERSION)},
                {"app_licence_text", texte_licence(app_licence_notice())},
                {"library_licences", QVariant::fromValue<QObject*>(library_licences_.get())},
                {"licence_texts", QVariant::fromValue<QObject*>(licence_texts_.get())}};
    }

    // The dark_scheme flag as the bridge sees it through the window.
    Q_INVOKABLE bool bridge_dark_scheme() const { return started_ && started_->app.dark_scheme(); }

  private:
    QQmlEngine* engine_;
    QTemporaryDir dir_;
    std::unique_ptr<StartedApp> started_;
    std::unique_ptr<LibraryLicenseModel> library_licences_;
    std::unique_ptr<LicenceParagraphModel> licence_texts_;
};

class Setup : public QObject {
    Q_OBJECT
  public slots:
    void applicationAvailable() { QQuickStyle::setStyle(QStringLiteral("Fusion")); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        add_module_import_path(*engine);
        qmlRegisterSingletonType<Harness>(
            "KestruneTest", 1, 0, "Harness",
            [](QQmlEngine* e, QJSEngine*) -> QObject* { return new Harness(e); });
    }
};

}  // namespace kestrune::gui::testing

QUICK_TEST_MAIN_WITH_SETUP(kestrune_qml, kestrune::gui::testing::Setup)

#include "qml_test_main.moc"
