import QtQuick
import QtTest
import KestruneTest
import Kestrune as K

// The keyboard on the real App: where the focus is when a screen opens, how a focused control
// looks in both schemes, and Enter and Space on a focused button.
TestCase {
    id: test
    name: "Keyboard"
    when: windowShown

    property var app: null

    function cleanup() {
        K.Palette.dark_scheme = false
        Harness.release_app()
        app = null
    }

    // The App showing `row.screen` (the file picker when `row.picker`), with `row.setup` applied.
    function open(row) {
        app = Harness.start_app({})
        app.encrypt_mode = row.encrypt !== false
        app.picker_visible = row.picker === true
        app.current_screen = row.screen
        if (row.setup)
            row.setup(app)
        waitForRendering(app.contentItem)
        verify(app.shown_screen !== null)
    }

    // Moves the focus with Tab until the control named `name` has it.
    function tab_to(name) {
        for (let i = 0; i < 20 && !(app.activeFocusItem && app.activeFocusItem.objectName === name); ++i)
            keyClick(Qt.Key_Tab)
        verify(app.activeFocusItem !== null)
        compare(app.activeFocusItem.objectName, name)
    }

    function near(actual, expected) {
        return Math.abs(actual.r - expected.r) < 0.08 && Math.abs(actual.g - expected.g) < 0.08
               && Math.abs(actual.b - expected.b) < 0.08
    }

    function test_each_screen_opens_with_the_focus_on_its_first_control_data() {
        return [
            {tag: "start screen", screen: K.ScreenId.Main, focused: "BrowseButton"},
            {tag: "file picker", screen: K.ScreenId.Main, picker: true, focused: "PathField"},
            {tag: "password, encrypting", screen: K.ScreenId.Password, focused: "PasswordField"},
            {tag: "password, decrypting", screen: K.ScreenId.Password, encrypt: false,
             focused: "PasswordField"},
            {tag: "destination", screen: K.ScreenId.Destination, focused: "NameField"},
            {tag: "progress", screen: K.ScreenId.Progress, focused: "CancelButton"},
            {tag: "result", screen: K.ScreenId.Result, focused: "NewOperationButton"},
            {tag: "information", screen: K.ScreenId.Info, focused: "InfoBackButton"},
        ]
    }
    function test_each_screen_opens_with_the_focus_on_its_first_control(data) {
        open(data)
        verify(app.activeFocusItem !== null, "something has the focus")
        compare(app.activeFocusItem.objectName, data.focused)
    }

    function test_a_focused_control_is_outlined_in_the_accent_colour_data() {
        const rows = [
            {tag: "Enregistrer", screen: K.ScreenId.Destination, name: "SaveButton",
             setup: a => a.dest_file_name = "x.enc"},
            {tag: "Continuer", screen: K.ScreenId.Password, name: "ContinueButton",
             setup: a => a.can_continue = true},
            {tag: "Valider la sélection", screen: K.ScreenId.Main, picker: true,
             name: "ValidateButton", setup: a => a.picker_selected_count = 1},
            {tag: "Nouvelle opération", screen: K.ScreenId.Result, name: "NewOperationButton"},
            {tag: "Retour", screen: K.ScreenId.Password, name: "BackButton"},
            {tag: "Annuler", screen: K.ScreenId.Progress, name: "CancelButton"},
            {tag: "password field", screen: K.ScreenId.Password, name: "PasswordField"},
            {tag: "name field", screen: K.ScreenId.Destination, name: "NameField"},
            {tag: "theme button", screen: K.ScreenId.Main, name: "ThemeToggleArea"},
            {tag: "encryption card", screen: K.ScreenId.Main, name: "EncryptCardArea"},
            {tag: "information button", screen: K.ScreenId.Main, name: "InfoButtonArea"},
            {tag: "go-up button", screen: K.ScreenId.Main, picker: true, name: "GoUpArea"},
            {tag: "information tab", screen: K.ScreenId.Info, name: "InfoTabArea"},
        ]
        const out = []
        for (const dark of [false, true]) {
            for (const row of rows) {
                const copy = Object.assign({}, row)
                copy.tag = row.tag + (dark ? ", dark" : ", light")
                copy.dark = dark
                out.push(copy)
            }
        }
        return out
    }
    function test_a_focused_control_is_outlined_in_the_accent_colour(data) {
        open(data)
        K.Palette.dark_scheme = data.dark
        tab_to(data.name)
        const control = app.activeFocusItem
        // Two pixels left of the control's middle, where the outline runs.
        const p = control.mapToItem(app.contentItem, -2, control.height / 2)
        waitForRendering(app.contentItem)
        const focused = grabImage(app.contentItem).pixel(Math.round(p.x), Math.round(p.y))
        verify(near(focused, K.Palette.accent), "focused: " + focused + ", not " + K.Palette.accent)

        control.focus = false
        verify(!control.activeFocus)
        waitForRendering(app.contentItem)
        const unfocused = grabImage(app.contentItem).pixel(Math.round(p.x), Math.round(p.y))
        verify(!near(unfocused, K.Palette.accent), "unfocused: " + unfocused)
    }

    function test_enter_and_space_press_the_focused_button_data() {
        return [
            {tag: "Return, Nouvelle opération", screen: K.ScreenId.Result,
             name: "NewOperationButton", key: Qt.Key_Return, after: K.ScreenId.Main},
            {tag: "Enter, Nouvelle opération", screen: K.ScreenId.Result,
             name: "NewOperationButton", key: Qt.Key_Enter, after: K.ScreenId.Main},
            {tag: "Space, Nouvelle opération", screen: K.ScreenId.Result,
             name: "NewOperationButton", key: Qt.Key_Space, after: K.ScreenId.Main},
            {tag: "Return, Retour of the information screen", screen: K.ScreenId.Info,
             name: "InfoBackButton", key: Qt.Key_Return, after: K.ScreenId.Main},
            {tag: "Return, Continuer", screen: K.ScreenId.Password, name: "ContinueButton",
             key: Qt.Key_Return, setup: a => a.can_continue = true, after: K.ScreenId.Destination},
            {tag: "Return, Retour of the password screen", screen: K.ScreenId.Password,
             name: "BackButton", key: Qt.Key_Return, after: K.ScreenId.Main},
            // Nothing chosen: the start is refused at once.
            {tag: "Return, Enregistrer", screen: K.ScreenId.Destination, name: "SaveButton",
             key: Qt.Key_Return, setup: a => a.dest_file_name = "x.enc", after: K.ScreenId.Result},
        ]
    }
    function test_enter_and_space_press_the_focused_button(data) {
        open(data)
        tab_to(data.name)
        keyClick(data.key)
        compare(app.current_screen, data.after)
    }

    // Return or Enter in a text field presses the screen's primary button, and only while that
    // button can be pressed.
    function test_return_in_a_field_presses_the_primary_button_when_it_is_enabled_data() {
        const rows = []
        for (const key of [Qt.Key_Return, Qt.Key_Enter]) {
            const k = key === Qt.Key_Return ? "Return" : "Enter"
            rows.push(
                {tag: k + ", password field, Continuer enabled", screen: K.ScreenId.Password,
                 field: "PasswordField", key: key, setup: a => a.can_continue = true,
                 after: K.ScreenId.Destination},
                {tag: k + ", password field, Continuer disabled", screen: K.ScreenId.Password,
                 field: "PasswordField", key: key, after: K.ScreenId.Password},
                {tag: k + ", confirmation field, Continuer enabled", screen: K.ScreenId.Password,
                 field: "ConfirmationField", key: key, setup: a => a.can_continue = true,
                 after: K.ScreenId.Destination},
                {tag: k + ", confirmation field, Continuer disabled", screen: K.ScreenId.Password,
                 field: "ConfirmationField", key: key, after: K.ScreenId.Password},
                {tag: k + ", decrypting, Continuer enabled", screen: K.ScreenId.Password,
                 encrypt: false, field: "PasswordField", key: key,
                 setup: a => a.can_continue = true, after: K.ScreenId.Destination},
                // Nothing chosen: the start is refused at once, as a click on "Enregistrer" is.
                {tag: k + ", name field, Enregistrer enabled", screen: K.ScreenId.Destination,
                 field: "NameField", key: key, setup: a => a.dest_file_name = "x.enc",
                 after: K.ScreenId.Result},
                {tag: k + ", name field, Enregistrer disabled", screen: K.ScreenId.Destination,
                 field: "NameField", key: key, setup: a => a.dest_file_name = "  ",
                 after: K.ScreenId.Destination})
        }
        return rows
    }
    function test_return_in_a_field_presses_the_primary_button_when_it_is_enabled(data) {
        open(data)
        const field = findChild(app.shown_screen, data.field)
        verify(field !== null)
        field.forceActiveFocus()
        keyClick(data.key)
        compare(app.current_screen, data.after)
    }

    // A held key repeats: the repeats press nothing, so that holding Return in the password
    // field does not also press "Enregistrer" on the screen that follows.
    function test_a_repeated_return_in_a_field_presses_nothing() {
        open({screen: K.ScreenId.Password, setup: a => a.can_continue = true})
        compare(app.activeFocusItem.objectName, "PasswordField")
        keyPress(Qt.Key_Return)
        compare(app.current_screen, K.ScreenId.Destination)
        app.dest_file_name = "x.enc"
        compare(app.activeFocusItem.objectName, "NameField")
        // QtTest sends no auto-repeat flag: the repeat is sent as the window would.
        Harness.send_repeated_key(app, Qt.Key_Return)
        compare(app.current_screen, K.ScreenId.Destination)
        keyRelease(Qt.Key_Return)
    }
}
