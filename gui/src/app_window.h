// The bridge's one view of the root window App: a typed getter and setter per property and an
// on_<callback>(handler) per signal. It is a weak handle: copies are cheap, every call does
// nothing (or returns the property's initial value) once the window is gone, and it is usable
// only on the UI thread. Handlers capture it by value, never the window itself.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <expected>
#include <functional>
#include <memory>
#include <vector>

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

// The properties and signals of `window` that AppWindow binds and it lacks, with Palette's
// dark_scheme; empty when all are there.
QStringList missing_app_names(QQuickWindow& window);

class AppWindow {
  public:
    AppWindow() = default;
    // Ends the process with the missing names when the window lacks a property or signal this
    // facade binds, in every build: the toolkit would otherwise ignore the writes silently.
    explicit AppWindow(QQuickWindow* window);

    bool alive() const { return !window_.isNull(); }
    QQuickWindow* window() const { return window_.data(); }

    // Properties.
    int current_screen() const { return get<int>("current_screen", 0); }
    void set_current_screen(int v) { set("current_screen", v); }
    void set_current_screen(ScreenId v) { set("current_screen", static_cast<int>(v)); }
    bool picker_visible() const { return get<bool>("picker_visible", false); }
    void set_picker_visible(bool v) { set("picker_visible", v); }
    bool encrypt_mode() const { return get<bool>("encrypt_mode", true); }
    void set_encrypt_mode(bool v) { set("encrypt_mode", v); }

    QString app_licence_text() const { return get<QString>("app_licence_text", {}); }
    void set_app_licence_text(const QString& v) { set("app_licence_text", v); }
    QString engine_version() const { return get<QString>("engine_version", {}); }
    void set_engine_version(const QString& v) { set("engine_version", v); }
    // The list properties take shared models; publishing one leaves its ownership with C++.
    QObject* licence_texts() const { return get<QObject*>("licence_texts", nullptr); }
    void set_licence_texts(QObject* model) { set_model("licence_texts", model); }
    QObject* library_licences() const { return get<QObject*>("library_licences", nullptr); }
    void set_library_licences(QObject* model) { set_model("library_licences", model); }

    QObject* selected_items() const { return get<QObject*>("selected_items", nullptr); }
    void set_selected_items(QObject* model) { set_model("selected_items", model); }

    QObject* picker_entries() const { return get<QObject*>("picker_entries", nullptr); }
    void set_picker_entries(QObject* model) { set_model("picker_entries", model); }
    QObject* picker_breadcrumbs() const { return get<QObject*>("picker_breadcrumbs", nullptr); }
    // A new list each time: a new model, owned by the window; the previous one is released.
    void set_picker_breadcrumbs(std::vector<BreadcrumbSegment> rows) {
        set_breadcrumbs("picker_breadcrumbs", std::move(rows));
    }
    QString picker_path() const { return get<QString>("picker_path", {}); }
    void set_picker_path(const QString& v) { set("picker_path", v); }
    QString picker_error() const { return get<QString>("picker_error", {}); }
    void set_picker_error(const QString& v) { set("picker_error", v); }
    int picker_selected_count() const { return get<int>("picker_selected_count", 0); }
    void set_picker_selected_count(int v) { set("picker_selected_count", v); }

    QObject* dest_entries() const { return get<QObject*>("dest_entries", nullptr); }
    void set_dest_entries(QObject* model) { set_model("dest_entries", model); }
    QObject* dest_breadcrumbs() const { return get<QObject*>("dest_breadcrumbs", nullptr); }
    void set_dest_breadcrumbs(std::vector<BreadcrumbSegment> rows) {
        set_breadcrumbs("dest_breadcrumbs", std::move(rows));
    }
    QString dest_path() const { return get<QString>("dest_path", {}); }
    void set_dest_path(const QString& v) { set("dest_path", v); }
    QString dest_error() const { return get<QString>("dest_error", {}); }
    void set_dest_error(const QString& v) { set("dest_error", v); }
    QString dest_file_name() const { return get<QString>("dest_file_name", {}); }
    void set_dest_file_name(const QString& v) { set("dest_file_name", v); }

    bool can_continue() const { return get<bool>("can_continue", false); }
    void set_can_continue(bool v) { set("can_continue", v); }
    bool confirm_filled() const { return get<bool>("confirm_filled", false); }
    void set_confirm_filled(bool v) { set("confirm_filled", v); }
    bool passwords_match() const { return get<bool>("passwords_match", false); }
    void set_passwords_match(bool v) { set("passwords_match", v); }
    bool length_ok() const { return get<bool>("length_ok", false); }
    void set_length_ok(bool v) { set("length_ok", v); }
    bool score_ok() const { return get<bool>("score_ok", false); }
    void set_score_ok(bool v) { set("score_ok", v); }
    int strength_score() const { return get<int>("strength_score", 0); }
    void set_strength_score(int v) { set("strength_score", v); }
    QString strength_label() const { return get<QString>("strength_label", {}); }
    void set_strength_label(const QString& v) { set("strength_label", v); }
    QString password_error() const { return get<QString>("password_error", {}); }
    void set_password_error(const QString& v) { set("password_error", v); }
    QString password_warning() const { return get<QString>("password_warning", {}); }
    void set_password_warning(const QString& v) { set("password_warning", v); }

    QString progress_text() const { return get<QString>("progress_text", {}); }
    void set_progress_text(const QString& v) { set("progress_text", v); }
    int progress_percent() const { return get<int>("progress_percent", 0); }
    void set_progress_percent(int v) { set("progress_percent", v); }

    bool result_succeeded() const { return get<bool>("result_succeeded", true); }
    void set_result_succeeded(bool v) { set("result_succeeded", v); }
    QString result_title() const { return get<QString>("result_title", {}); }
    void set_result_title(const QString& v) { set("result_title", v); }
    QString result_message() const { return get<QString>("result_message", {}); }
    void set_result_message(const QString& v) { set("result_message", v); }

    // Palette's flag, the one property of the theme the bridge writes.
    bool dark_scheme() const;
    void set_dark_scheme(bool v);

    // Callbacks. A later installation replaces the earlier one.
    using Handler = std::function<void()>;
    using TextHandler = std::function<void(const QString&)>;
    using RowHandler = std::function<void(int)>;
    using RowPointerHandler = std::function<void(int row, bool control, bool shift)>;

    void on_picker_open(Handler h) { install("picker_open", std::move(h)); }
    void on_picker_navigate(TextHandler h) { install("picker_navigate", std::move(h)); }
    void on_picker_go_up(Handler h) { install("picker_go_up", std::move(h)); }
    void on_picker_path_submitted(TextHandler h) { install("picker_path_submitted", std::move(h)); }
    void on_picker_row_pointer(RowPointerHandler h) { install("picker_row_pointer", std::move(h)); }
    void on_picker_row_double_clicked(RowHandler h) {
        install("picker_row_double_clicked", std::move(h));
    }
    void on_picker_validate(Handler h) { install("picker_validate", std::move(h)); }
    void on_picker_cancel(Handler h) { install("picker_cancel", std::move(h)); }
    void on_remove_selected_item(RowHandler h) { install("remove_selected_item", std::move(h)); }
    void on_dest_open(Handler h) { install("dest_open", std::move(h)); }
    void on_dest_navigate(TextHandler h) { install("dest_navigate", std::move(h)); }
    void on_dest_go_up(Handler h) { install("dest_go_up", std::move(h)); }
    void on_dest_path_submitted(TextHandler h) { install("dest_path_submitted", std::move(h)); }
    void on_dest_row_clicked(RowHandler h) { install("dest_row_clicked", std::move(h)); }
    void on_dest_row_double_clicked(RowHandler h) {
        install("dest_row_double_clicked", std::move(h));
    }
    void on_dest_filename_edited(TextHandler h) { install("dest_filename_edited", std::move(h)); }
    void on_dest_confirm(Handler h) { install("dest_confirm", std::move(h)); }
    void on_password_edited(TextHandler h) { install("password_edited", std::move(h)); }
    void on_confirm_edited(TextHandler h) { install("confirm_edited", std::move(h)); }
    void on_start_encryption(Handler h) { install("start_encryption", std::move(h)); }
    void on_cancel_encryption(Handler h) { install("cancel_encryption", std::move(h)); }
    void on_mode_changed(Handler h) { install("mode_changed", std::move(h)); }
    void on_start_decryption(Handler h) { install("start_decryption", std::move(h)); }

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

}  // namespace kestrune::gui
