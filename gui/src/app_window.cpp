/*
 * Creates the App root window from the compiled QML module and binds C++ to it through the name
 * tables of app_names.h. create_app loads the component and checks it is a window. AppWindow's
 * constructor then ends the process when missing_app_names finds any table entry absent. Property
 * writes go through setProperty on a guarded pointer, so they do nothing once the window is
 * destroyed. Handlers are SignalRelay children connected to App's signals by meta-method, and
 * raise emits those same signals by name through invokeMethod.
 */
#include "app_window.h"

#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QStringList>
#include <QUrl>

#include <variant>

#include "control_accessibility.h"
#include "list_models.h"
#include "secret_field_accessibility.h"

namespace kestrune::gui {
namespace {

using AnyHandler = std::variant<AppWindow::Handler, AppWindow::TextHandler, AppWindow::RowHandler,
                                AppWindow::RowPointerHandler>;

// Carries one App signal to its C++ handler. It lives as a child of the window, named after
// the callback, so the handler goes with the window and a new installation can find it.
class SignalRelay : public QObject {
    Q_OBJECT
  public:
    SignalRelay(AnyHandler handler, QObject* parent)
        : QObject(parent), handler_(std::move(handler)) {}

    // The returned signature must be in normalized form so that indexOfSlot finds it. For example,
    // a TextHandler is alternative 1 of AnyHandler and maps to "fire_text(QString)"; alternative 3
    // is handled by the default branch.
    const char* slot_signature() const {
        switch (handler_.index()) {
            case 0:
                return "fire()";
            case 1:
                return "fire_text(QString)";
            case 2:
                return "fire_row(int)";
            default:
                return "fire_row_pointer(int,bool,bool)";
        }
    }

  public slots:
    // Each slot takes the variant alternative that its own signature names. install_relay connects
    // only the slot that slot_signature chose for this handler, so the std::get here matches.
    void fire() { std::get<AppWindow::Handler>(handler_)(); }
    void fire_text(const QString& text) { std::get<AppWindow::TextHandler>(handler_)(text); }
    void fire_row(int row) { std::get<AppWindow::RowHandler>(handler_)(row); }
    void fire_row_pointer(int row, bool control, bool shift) {
        std::get<AppWindow::RowPointerHandler>(handler_)(row, control, shift);
    }

  private:
    AnyHandler handler_;
};

// For example, "picker_open" gives the object name "kestrune-relay:picker_open". install_relay
// uses this name both to tag a new relay and to find an earlier one.
QString relay_name(const char* callback) {
    return QStringLiteral("kestrune-relay:") + QLatin1String(callback);
}

// The search starts at methodOffset, so only signals declared by App's own class are considered
// and QQuickWindow's inherited signals are skipped. Matching is by name alone, not by parameters.
// When nothing matches, an invalid QMetaMethod is returned.
QMetaMethod find_signal(const QObject* target, const char* callback) {
    const QMetaObject* meta = target->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.methodType() == QMetaMethod::Signal && m.name() == callback) {
            return m;
        }
    }
    return {};
}

void install_relay(QQuickWindow* window, const char* callback, AnyHandler handler) {
    if (window == nullptr) {
        return;
    }
    // Deleting the earlier relay also disconnects it, which is why a later installation replaces
    // the earlier one. On the first installation findChild returns null, and deleting null does
    // nothing.
    delete window->findChild<SignalRelay*>(relay_name(callback), Qt::FindDirectChildrenOnly);
    // The name was checked when the facade was made.
    const QMetaMethod signal = find_signal(window, callback);
    auto* relay = new SignalRelay(std::move(handler), window);
    relay->setObjectName(relay_name(callback));
    const QMetaObject* meta = relay->metaObject();
    const QMetaMethod slot = meta->method(meta->indexOfSlot(relay->slot_signature()));
    // The relay is a child of the window, so both the relay and this connection end when the
    // window is destroyed.
    QObject::connect(window, signal, relay, slot);
}

// The palette singleton, as App.qml itself names it (its imports, its qualifier).
QObject* palette_of(QQuickWindow* window) {
    // The expression is evaluated in the window's own QML context, so "K" resolves through
    // App.qml's imports. A window that has no QML context yields null.
    QQmlContext* context = qmlContext(window);
    if (context == nullptr) {
        return nullptr;
    }
    QQmlExpression expression(context, window, QStringLiteral("K.Palette"));
    // The result is null when evaluation fails or the value is not an object.
    return expression.evaluate().value<QObject*>();
}

}  // namespace

void add_module_import_path(QQmlEngine& engine) {
    // The module lives at qrc:/Kestrune; Qt 6.4 does not look under qrc:/ by itself.
    engine.addImportPath(QStringLiteral("qrc:/"));
}

std::expected<std::unique_ptr<QQuickWindow>, QString> create_app(QQmlEngine& engine) {
    add_module_import_path(engine);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Kestrune/App.qml")));
    // create returns null when the component has errors, and those errors are collected below. If
    // the object is not a window, the unique_ptr deletes it on return.
    std::unique_ptr<QObject> object(component.create());
    if (!object) {
        QStringList errors;
        for (const QQmlError& e : component.errors()) {
            errors << e.toString();
        }
        return std::unexpected(errors.isEmpty()
                                   ? QStringLiteral("the root window cannot be created")
                                   : errors.join(QLatin1Char('\n')));
    }
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    if (window == nullptr) {
        return std::unexpected(QStringLiteral("the root component is not a window"));
    }
    // Ownership is released only after the cast has succeeded, and passes to the returned
    // unique_ptr. Setting CppOwnership then keeps QML's garbage collector from deleting the
    // window.
    object.release();
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    // After the component: its QtQuick import has installed the toolkit's own factory by now.
    install_secret_field_accessibility();
    install_control_accessibility();
    return std::unique_ptr<QQuickWindow>(window);
}

// Properties are looked up with indexOfProperty, which also sees inherited properties, while
// signals go through find_signal. Each absent name is added to the list, and Palette's flag is
// reported as "Palette.dark_scheme".
QStringList missing_app_names(QQuickWindow& window) {
    QStringList missing;
    const QMetaObject* meta = window.metaObject();
    for (const AppPropertyName& property : kAppProperties) {
        if (meta->indexOfProperty(property.name) < 0) {
            missing << QLatin1String(property.name);
        }
    }
    for (const AppSignalName& signal : kAppSignals) {
        if (!find_signal(&window, signal.name).isValid()) {
            missing << QLatin1String(signal.name);
        }
    }
    QObject* palette = palette_of(&window);
    if (palette == nullptr || palette->metaObject()->indexOfProperty("dark_scheme") < 0) {
        missing << QStringLiteral("Palette.dark_scheme");
    }
    return missing;
}

// A null window skips the check and leaves the handle empty, so every accessor then falls back to
// its initial value or does nothing.
AppWindow::AppWindow(QQuickWindow* window) : window_(window) {
    if (window == nullptr) {
        return;
    }
    const QStringList missing = missing_app_names(*window);
    if (!missing.isEmpty()) {
        qFatal("App lacks what the bridge binds: %s",
               qPrintable(missing.join(QStringLiteral(", "))));
    }
}

void AppWindow::set(const char* name, const QVariant& value) {
    if (window_) {
        window_->setProperty(name, value);
    }
}

void AppWindow::set_model(const char* name, QObject* model) {
    if (!window_) {
        return;
    }
    if (model != nullptr) {
        QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    }
    window_->setProperty(name, QVariant::fromValue(model));
}

// The previous model is read before it is replaced. The new model is parented to the window, so it
// is destroyed with the window if it is never replaced.
void AppWindow::set_breadcrumbs(const char* name, std::vector<BreadcrumbSegment> rows) {
    if (!window_) {
        return;
    }
    QObject* previous = window_->property(name).value<QObject*>();
    auto* model = new BreadcrumbModel(std::move(rows), window_);
    set_model(name, model);
    // Only models this handle made are released; the initial empty list belongs to QML.
    if (dynamic_cast<BreadcrumbModel*>(previous) != nullptr && previous->parent() == window_) {
        // deleteLater waits for the event loop, because bindings may still hold the old model
        // while the new one is being published.
        previous->deleteLater();
    }
}

// Returns false when the window is gone or the palette cannot be found.
bool AppWindow::dark_scheme() const {
    QObject* palette = window_ ? palette_of(window_) : nullptr;
    return palette != nullptr && palette->property("dark_scheme").toBool();
}

void AppWindow::set_dark_scheme(bool v) {
    if (QObject* palette = window_ ? palette_of(window_) : nullptr) {
        palette->setProperty("dark_scheme", v);
    }
}

void AppWindow::install(const char* callback, Handler h) {
    install_relay(window_, callback, std::move(h));
}
void AppWindow::install(const char* callback, TextHandler h) {
    install_relay(window_, callback, std::move(h));
}
void AppWindow::install(const char* callback, RowHandler h) {
    install_relay(window_, callback, std::move(h));
}
void AppWindow::install(const char* callback, RowPointerHandler h) {
    install_relay(window_, callback, std::move(h));
}

// The signal is invoked by name on the window with the given arguments, so the argument types must
// match the signal's parameters from app_names.h.
void AppWindow::raise(const char* callback) const {
    if (window_) {
        QMetaObject::invokeMethod(window_, callback);
    }
}
void AppWindow::raise(const char* callback, const QString& text) const {
    if (window_) {
        QMetaObject::invokeMethod(window_, callback, Q_ARG(QString, text));
    }
}
void AppWindow::raise(const char* callback, int row) const {
    if (window_) {
        QMetaObject::invokeMethod(window_, callback, Q_ARG(int, row));
    }
}
void AppWindow::raise(const char* callback, int row, bool control, bool shift) const {
    if (window_) {
        QMetaObject::invokeMethod(window_, callback, Q_ARG(int, row), Q_ARG(bool, control),
                                  Q_ARG(bool, shift));
    }
}

}  // namespace kestrune::gui

#include "app_window.moc"
