// Every property and signal of App that the bridge binds, written once. AppWindow's accessors,
// the check it makes when it is built and the test against App.qml all come from these tables,
// so a name is added or renamed here and in App.qml, nowhere else.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>

namespace kestrune::gui {

// X(kind, C++ type, name, value while the window is gone). VALUE is a plain value; MODEL a
// shared list model published once; BREADCRUMBS a list the bridge replaces with a new model.
#define KESTRUNE_APP_PROPERTIES(X)                        \
    X(VALUE, int, current_screen, 0)                      \
    X(VALUE, bool, picker_visible, false)                 \
    X(VALUE, bool, encrypt_mode, true)                    \
    X(VALUE, QString, app_licence_text, {})               \
    X(VALUE, QString, engine_version, {})                 \
    X(MODEL, QObject*, licence_texts, nullptr)            \
    X(MODEL, QObject*, library_licences, nullptr)         \
    X(MODEL, QObject*, selected_items, nullptr)           \
    X(MODEL, QObject*, picker_entries, nullptr)           \
    X(BREADCRUMBS, QObject*, picker_breadcrumbs, nullptr) \
    X(VALUE, QString, picker_path, {})                    \
    X(VALUE, QString, picker_error, {})                   \
    X(VALUE, int, picker_selected_count, 0)               \
    X(MODEL, QObject*, dest_entries, nullptr)             \
    X(BREADCRUMBS, QObject*, dest_breadcrumbs, nullptr)   \
    X(VALUE, QString, dest_path, {})                      \
    X(VALUE, QString, dest_error, {})                     \
    X(VALUE, QString, dest_file_name, {})                 \
    X(VALUE, bool, dest_name_exists, false)               \
    X(VALUE, bool, can_continue, false)                   \
    X(VALUE, bool, confirm_filled, false)                 \
    X(VALUE, bool, passwords_match, false)                \
    X(VALUE, bool, length_ok, false)                      \
    X(VALUE, bool, score_ok, false)                       \
    X(VALUE, int, strength_score, 0)                      \
    X(VALUE, QString, strength_label, {})                 \
    X(VALUE, QString, password_error, {})                 \
    X(VALUE, QString, password_warning, {})               \
    X(VALUE, QString, progress_text, {})                  \
    X(VALUE, int, progress_percent, 0)                    \
    X(VALUE, bool, result_succeeded, true)                \
    X(VALUE, QString, result_title, {})                   \
    X(VALUE, QString, result_message, {})

// X(handler type, name): the handler's parameters are the signal's.
#define KESTRUNE_APP_SIGNALS(X)                 \
    X(AppHandler, picker_open)                  \
    X(AppTextHandler, picker_navigate)          \
    X(AppHandler, picker_go_up)                 \
    X(AppTextHandler, picker_path_submitted)    \
    X(AppRowPointerHandler, picker_row_pointer) \
    X(AppRowHandler, picker_row_double_clicked) \
    X(AppHandler, picker_validate)              \
    X(AppHandler, picker_cancel)                \
    X(AppRowHandler, remove_selected_item)      \
    X(AppHandler, dest_open)                    \
    X(AppTextHandler, dest_navigate)            \
    X(AppHandler, dest_go_up)                   \
    X(AppTextHandler, dest_path_submitted)      \
    X(AppRowHandler, dest_row_clicked)          \
    X(AppRowHandler, dest_row_double_clicked)   \
    X(AppTextHandler, dest_filename_edited)     \
    X(AppHandler, dest_confirm)                 \
    X(AppTextHandler, password_edited)          \
    X(AppTextHandler, confirm_edited)           \
    X(AppHandler, start_encryption)             \
    X(AppHandler, cancel_encryption)            \
    X(AppHandler, mode_changed)                 \
    X(AppHandler, start_decryption)

using AppHandler = std::function<void()>;
using AppTextHandler = std::function<void(const QString&)>;
using AppRowHandler = std::function<void(int)>;
using AppRowPointerHandler = std::function<void(int row, bool control, bool shift)>;

// The parameter types of a signal whose handler is H, as the meta-object spells them.
template <class H>
inline constexpr const char* kSignalParameters = nullptr;
template <>
inline constexpr const char* kSignalParameters<AppHandler> = "";
template <>
inline constexpr const char* kSignalParameters<AppTextHandler> = "QString";
template <>
inline constexpr const char* kSignalParameters<AppRowHandler> = "int";
template <>
inline constexpr const char* kSignalParameters<AppRowPointerHandler> = "int,bool,bool";

struct AppPropertyName {
    const char* name;
    QMetaType type;
};

struct AppSignalName {
    const char* name;
    const char* parameters;
};

#define KESTRUNE_APP_PROPERTY_ROW(kind, type, name, initial) {#name, QMetaType::fromType<type>()},
inline constexpr AppPropertyName kAppProperties[] = {
    KESTRUNE_APP_PROPERTIES(KESTRUNE_APP_PROPERTY_ROW)};
#undef KESTRUNE_APP_PROPERTY_ROW

#define KESTRUNE_APP_SIGNAL_ROW(handler, name) {#name, kSignalParameters<handler>},
inline constexpr AppSignalName kAppSignals[] = {KESTRUNE_APP_SIGNALS(KESTRUNE_APP_SIGNAL_ROW)};
#undef KESTRUNE_APP_SIGNAL_ROW

}  // namespace kestrune::gui
