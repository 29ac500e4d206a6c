// The password screen's side of the bridge: the two entries in wiped strings, and the
// strength and consistency values written back after every edit.
#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "app_window.h"
#include "secret.h"
#include "state.h"

namespace kestrune::gui {

void update_password_display(AppWindow& app, const PasswordUiState& state);

void password_edited(AppWindow& app, PasswordUiState& state, const QString& text);
void confirm_edited(AppWindow& app, PasswordUiState& state, const QString& text);
// `forget_output` empties the destination chosen for the other mode.
void mode_changed(AppWindow& app, PasswordUiState& state,
                  const std::function<void()>& forget_output);

void install_password_handlers(AppWindow app, std::shared_ptr<PasswordUiState> state,
                               std::function<void()> forget_output);

// The field's text as a wiped string; the UTF-8 copy made on the way is wiped too.
void assign_text(SecretString& target, const QString& text);

}  // namespace kestrune::gui
