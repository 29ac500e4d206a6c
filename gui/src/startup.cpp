/*
 * Reads the start-up environment and builds the bridge between the QML window and the C++
 * handlers. StartupEnvironment::from_process gathers HOME and the three demonstration variables.
 * start_bridge then fills App's fixed texts and licence models, and creates the picker and
 * destination states, both starting in the same folder. It installs the handlers and applies the
 * demonstration variables last, so that the signal it raises reaches a handler already installed.
 * App receives only raw pointers to the models, so the returned Bridge must stay alive while the
 * window uses them.
 */
#include "startup.h"

#include <QQuickWindow>
#include <QStringDecoder>

#include <charconv>
#include <cstdlib>

#include "dest_handlers.h"
#include "handlers.h"
#include "jobs.h"
#include "licence.h"
#include "password_state.h"
#include "picker_handlers.h"

namespace kestrune::gui {
namespace {

// Returns nullopt both for an unset variable and for bytes that are not valid UTF-8, so the caller
// cannot tell the two apart.
std::optional<QString> utf8_variable(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) {
        return std::nullopt;
    }
    // A leading byte-order mark is valid UTF-8 and part of the value; the default decoding
    // would drop it.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                    QStringDecoder::Flag::ConvertInitialBom);
    QString text = decode(QByteArrayView(raw));
    // Any invalid sequence, such as a lone 0xFF byte, discards the whole value rather than keeping
    // a partly decoded text.
    if (decode.hasError()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

StartupEnvironment StartupEnvironment::from_process() {
    StartupEnvironment env;
    // An unset HOME leaves home empty, and start_bridge then starts both browsers at "/".
    if (const char* home = std::getenv("HOME")) {
        env.home = home;
    }
    env.demo_screen = utf8_variable("KESTRUNE_GUI_DEMO_SCREEN");
    env.demo_dark = utf8_variable("KESTRUNE_GUI_DEMO_DARK");
    env.demo_picker_path = utf8_variable("KESTRUNE_GUI_DEMO_PICKER_PATH");
    return env;
}

// "-2147483648" has its sign taken off, its ten digits checked, then "-" put back before
// from_chars. "+7" gives 7. "", "+", " 7" and "7x" give nullopt.
std::optional<int> parse_screen_number(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    const char* first = bytes.constData();
    const char* last = first + bytes.size();
    bool negative = false;
    // from_chars does not accept a leading '+', so the sign is handled here and only '-' is passed
    // on.
    if (first != last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
    }
    if (first == last) {
        return std::nullopt;
    }
    for (const char* p = first; p != last; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
    }
    // Parsed with its sign so that the most negative value fits.
    std::string digits = negative ? "-" : "";
    digits.append(first, last);
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An out-of-range value such as "2147483648" fails with result_out_of_range and gives nullopt
    // rather than a clamped number.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

Bridge start_bridge(AppWindow app, const StartupEnvironment& env) {
    Bridge bridge;
    app.set_engine_version(QStringLiteral(KESTRUNE_ENGINE_VERSION));
    app.set_app_licence_text(texte_licence(app_licence_notice()));

    // get() hands App a raw pointer; the shared_ptr kept in Bridge is what holds the model alive.
    bridge.library_licences = std::make_shared<LibraryLicenseModel>(library_licence_rows());
    app.set_library_licences(bridge.library_licences.get());

    bridge.licence_texts = std::make_shared<LicenceParagraphModel>(licence_paragraph_rows());
    app.set_licence_texts(bridge.licence_texts.get());

    // These two models are held only through PickerState, which Bridge keeps.
    auto picker_entries = std::make_shared<FileEntryModel>();
    app.set_picker_entries(picker_entries.get());
    auto selection = std::make_shared<SelectedItemModel>();
    app.set_selected_items(selection.get());

    const std::string start_dir = env.home.value_or("/");
    bridge.picker = std::make_shared<PickerState>(PickerState{
        BrowseState{.current_dir = start_dir, .entries = picker_entries}, selection, {}});

    new DropHook(app.window(), bridge.picker);

    // picker_open … picker_cancel, then remove_selected_item.
    install_picker_handlers(app, bridge.picker);
    install_selection_handlers(app, bridge.picker);

    auto dest_entries = std::make_shared<FileEntryModel>();
    app.set_dest_entries(dest_entries.get());
    bridge.dest = std::make_shared<DestState>(
        DestState{BrowseState{.current_dir = start_dir, .entries = dest_entries}, {}, {}});
    // dest_open … dest_confirm.
    install_destination_handlers(app, bridge.picker, bridge.dest);

    bridge.password = std::make_shared<PasswordUiState>();
    bridge.encryption = std::make_shared<EncryptionState>();
    // The callback captures its own copy of the shared_ptr, so the destination record outlives the
    // bridge's reference. Each call clears the chosen output.
    install_password_handlers(app, bridge.password, [dest = bridge.dest] { dest->output.reset(); });
    install_job_handlers(app, bridge.encryption, bridge.password,
                         job_sources(bridge.picker, bridge.dest));

    // A screen number that does not parse is ignored, and the screen stays unchanged.
    if (env.demo_screen) {
        if (const std::optional<int> screen = parse_screen_number(*env.demo_screen)) {
            app.set_current_screen(*screen);
        }
    }
    if (env.demo_dark) {
        // Only the exact text "1" selects the dark scheme; any other value, including "true",
        // selects the light one.
        app.set_dark_scheme(*env.demo_dark == QLatin1String("1"));
    }
    if (env.demo_picker_path) {
        app.set_picker_visible(true);
        // picker_navigate's handler is the picker's navigate_to, given the text unchanged.
        app.raise("picker_navigate", *env.demo_picker_path);
    }
    return bridge;
}

}  // namespace kestrune::gui
