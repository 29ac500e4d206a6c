/*
 * Keeps the two password entries in SecretStrings and recomputes what the password screen shows
 * after every edit or mode switch. Each handler stores the new text, then update_password_display
 * assesses it and writes strength, warning, confirmation and continue flags back to the window.
 * install_password_handlers connects the window's three callbacks to these functions, all sharing
 * one PasswordUiState held by shared pointer.
 */
#include "password_state.h"

#include <QByteArray>

#include "password_policy.h"
#include "qt_text.h"

namespace kestrune::gui {

void assign_text(SecretString& target, const QString& text) {
    QByteArray bytes = text.toUtf8();
    target.assign(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // The temporary UTF-8 buffer held the plain password too, so it is wiped once target has its
    // copy.
    secure_wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

void update_password_display(AppWindow& app, const PasswordUiState& state) {
    if (!app.alive()) {
        return;
    }
    const PasswordAssessment assessment = assess_password(state.password.view());
    app.set_strength_score(assessment.score);
    app.set_strength_label(to_qstring(assessment.label));
    app.set_length_ok(assessment.meets_min_length);
    app.set_score_ok(assessment.acceptable);
    app.set_password_warning(to_qstring(assessment.warning.value_or("")));
    const bool filled = !state.confirm.empty();
    // An empty confirmation never counts as matching, even when the password is empty too.
    const bool match = filled && state.confirm.view() == state.password.view();
    app.set_confirm_filled(filled);
    app.set_passwords_match(match);
    // Any edit clears an earlier password error.
    app.set_password_error(QString());
    // Encrypting needs matching entries and a password meeting both length and score; decrypting
    // needs only a non-empty password.
    app.set_can_continue(app.encrypt_mode()
                             ? match && assessment.meets_min_length && assessment.acceptable
                             : !state.password.empty());
}

void password_edited(AppWindow& app, PasswordUiState& state, const QString& text) {
    if (!app.alive()) {
        return;
    }
    assign_text(state.password, text);
    update_password_display(app, state);
}

void confirm_edited(AppWindow& app, PasswordUiState& state, const QString& text) {
    if (!app.alive()) {
        return;
    }
    assign_text(state.confirm, text);
    update_password_display(app, state);
}

void mode_changed(AppWindow& app, PasswordUiState& state,
                  const std::function<void()>& forget_output) {
    if (!app.alive()) {
        return;
    }
    // Both entries are dropped, so a password typed in one mode never carries into the other.
    state.password.clear();
    state.confirm.clear();
    update_password_display(app, state);
    if (forget_output) {
        forget_output();
    }
}

void install_password_handlers(AppWindow app, std::shared_ptr<PasswordUiState> state,
                               std::function<void()> forget_output) {
    app.on_password_edited(
        [app, state](const QString& text) mutable { password_edited(app, *state, text); });
    app.on_confirm_edited(
        [app, state](const QString& text) mutable { confirm_edited(app, *state, text); });
    app.on_mode_changed(
        [app, state, forget_output]() mutable { mode_changed(app, *state, forget_output); });
}

}  // namespace kestrune::gui
