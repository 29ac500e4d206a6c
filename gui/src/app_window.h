// The bridge's one view of the root window App: a typed getter and setter per property and an
// on_<callback>(handler) per signal. It is a weak handle: copies are cheap, every call does
// nothing (or returns the property's initial value) once the window is gone, and it is usable
// only on the UI thread. Handlers capture it by value, never the window itself.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <expected>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "app_names.h"
#include "records.h"

class QQmlEngine;

namespace kestrune::gui {

// The values of current_screen, defined here once: the QML module sees them as K.ScreenId.
namespace screen_id {
Q_NAMESPACE
QML_NAMED_ELEMENT(ScreenId)

enum class ScreenId : int {
    Main = 0,
    Password = 1,
    Progress = 2,
    Result = 3,
    Destination = 4,
    Info = 5
};
Q_ENUM_NS(ScreenId)
}  // namespace screen_id
using screen_id::ScreenId;

// Lets `import Kestrune` find the module compiled into the program.
void add_module_import_path(QQmlEngine& engine);

// Creates App from the Kestrune module, with every property at its initial value; nothing is
// shown yet. The error is the toolkit's diagnostic text.
std::expected<std::unique_ptr<QQuickWindow>, QString> create_app(QQmlEngine& engine);

// The properties and signals of `window` that AppWindow binds (app_names.h) and it lacks, with
// Palette's dark_scheme; empty when all are there.
QStringList missing_app_names(QQuickWindow& window);

// A setter's parameter: scalars by value, the rest by reference.
template <class T>
using SetterParam = std::conditional_t<std::is_scalar_v<T>, T, const T&>;

// The members AppWindow makes of each row of app_names.h's tables.
// clang-format off
#define KESTRUNE_APP_ACCESSORS(kind, type, name, initial) KESTRUNE_APP_##kind(type, name, initial)
#define KESTRUNE_APP_VALUE(type, name, initial)                                                    \
    type name() const { return get<type>(#name, initial); }                                        \
    void set_##name(SetterParam<type> v) { set(#name, QVariant::fromValue(v)); }
// A list property takes a shared model; publishing one leaves its ownership with C++.
#define KESTRUNE_APP_MODEL(type, name, initial)                                                    \
    QObject* name() const { return get<QObject*>(#name, initial); }                                \
    void set_##name(QObject* model) { set_model(#name, model); }
// A new list each time: a new model, owned by the window; the previous one is released.
#define KESTRUNE_APP_BREADCRUMBS(type, name, initial)                                              \
    QObject* name() const { return get<QObject*>(#name, initial); }                                \
    void set_##name(std::vector<BreadcrumbSegment> rows) {                                         \
        set_breadcrumbs(#name, std::move(rows));                                                   \
    }
#define KESTRUNE_APP_ON(handler, name)                                                             \
    void on_##name(handler h) { install(#name, std::move(h)); }
// clang-format on

class AppWindow {
  public:
    AppWindow() = default;
    // Ends the process with the missing names when the window lacks a property or signal this
    // facade binds, in every build: the toolkit would otherwise ignore the writes silently.
    explicit AppWindow(QQuickWindow* window);

    bool alive() const { return !window_.isNull(); }
    QQuickWindow* window() const { return window_.data(); }

    // Properties: a getter and a setter each, from the table in app_names.h.
    KESTRUNE_APP_PROPERTIES(KESTRUNE_APP_ACCESSORS)

    void set_current_screen(ScreenId v) { set_current_screen(static_cast<int>(v)); }

    // Palette's flag, the one property of the theme the bridge writes.
    bool dark_scheme() const;
    void set_dark_scheme(bool v);

    // Callbacks, one on_<callback> each. A later installation replaces the earlier one.
    using Handler = AppHandler;
    using TextHandler = AppTextHandler;
    using RowHandler = AppRowHandler;
    using RowPointerHandler = AppRowPointerHandler;
    KESTRUNE_APP_SIGNALS(KESTRUNE_APP_ON)

    // Raises a callback of App as a screen would (start-up's picker path, tests).
    void raise(const char* callback) const;
    void raise(const char* callback, const QString& text) const;
    void raise(const char* callback, int row) const;
    void raise(const char* callback, int row, bool control, bool shift) const;

  private:
    template <class T>
    T get(const char* name, T fallback) const {
        return window_ ? window_->property(name).value<T>() : fallback;
    }
    void set(const char* name, const QVariant& value);
    void set_model(const char* name, QObject* model);
    void set_breadcrumbs(const char* name, std::vector<BreadcrumbSegment> rows);
    void install(const char* callback, Handler h);
    void install(const char* callback, TextHandler h);
    void install(const char* callback, RowHandler h);
    void install(const char* callback, RowPointerHandler h);

    QPointer<QQuickWindow> window_;
};

#undef KESTRUNE_APP_ON
#undef KESTRUNE_APP_BREADCRUMBS
#undef KESTRUNE_APP_MODEL
#undef KESTRUNE_APP_VALUE
#undef KESTRUNE_APP_ACCESSORS

}  // namespace kestrune::gui
