import QtQuick
import QtQuick.Controls
import QtTest
import Kestrune
import Kestrune as K

Item {
    id: host
    width: 704
    height: 640

    Component {
        id: screen_component
        // What App gives a new screen before the bridge writes anything.
        PasswordScreen {
            width: host.width
            height: host.height
            encrypt_mode: true
            can_continue: false
            confirm_filled: false
            passwords_match: false
            length_ok: false
            score_ok: false
            strength_score: 0
            strength_label: ""
            error: ""
            warning: ""
        }
    }

    SignalSpy {
        id: password_spy
        signalName: "password_edited"
    }
    SignalSpy {
        id: confirm_spy
        signalName: "confirm_edited"
    }

    TestCase {
        name: "PasswordScreen"
        when: windowShown

        function find(root, name) {
            if (root.objectName === name)
                return root
            const kids = root.children !== undefined ? root.children : []
            for (let i = 0; i < kids.length; ++i) {
                const found = find(kids[i], name)
                if (found)
                    return found
            }
            if (root.contentItem && root.contentItem !== root) {
                const found = find(root.contentItem, name)
                if (found)
                    return found
            }
            return null
        }

        function make(props) {
            const screen = createTemporaryObject(screen_component, host, props || {})
            verify(screen)
            waitForRendering(screen)
            return screen
        }

        function cleanup() {
            K.Palette.dark_scheme = false
            password_spy.clear()
            confirm_spy.clear()
        }

        readonly property var conditional: ["StrengthBar", "StrengthLabel", "StrengthWarning",
            "CriteriaChecklist", "ConfirmationLabel", "ConfirmationField", "MismatchMessage",
            "PasswordErrorLine"]

        function test_encrypt_mode_when_shown() {
            const screen = make({})
            compare(find(screen, "PasswordTitle").text, "Choisissez un mot de passe")
            const field = find(screen, "PasswordField")
            compare(field.placeholderText, "Au moins 12 caractères")
            compare(field.echoMode, TextInput.Password)
            compare(field.text, "")
            compare(find(screen, "VisibilityToggle").text, "Afficher")
            compare(find(screen, "VisibilityToggle").width, 90)
            compare(find(screen, "ConfirmationField").echoMode, TextInput.Password)
            compare(find(screen, "ConfirmationField").placeholderText,
                    "Ressaisissez le mot de passe")
            compare(find(screen, "ConfirmationLabel").text, "Confirmation")
            for (const name of ["StrengthBar", "StrengthLabel", "CriteriaChecklist",
                                "ConfirmationLabel", "ConfirmationField"])
                verify(find(screen, name) !== null, name)
            for (const name of ["StrengthWarning", "MismatchMessage", "PasswordErrorLine"])
                compare(find(screen, name), null, name)
            verify(!find(screen, "ContinueButton").enabled)
            verify(find(screen, "ContinueButton").highlighted)
            compare(find(screen, "BackButton").text, "Retour")
            compare(find(screen, "ContinueButton").text, "Continuer")
        }

        function test_decrypt_mode_holds_label_and_field_only() {
            const screen = make({encrypt_mode: false, confirm_filled: true, warning: "w",
                                 strength_score: 4, length_ok: true})
            compare(find(screen, "PasswordTitle").text, "Saisissez le mot de passe")
            compare(find(screen, "PasswordField").placeholderText, "Mot de passe de l'archive")
            for (const name of conditional)
                compare(find(screen, name), null, name)
            const card = find(screen, "PasswordCard")
            const field = find(screen, "PasswordField")
            const row_bottom = field.mapToItem(card, 0, field.height).y
            // Label and field row, then the card's bottom padding.
            compare(card.height, row_bottom + 20)
            verify(!find(screen, "ContinueButton").enabled)
            screen.can_continue = true
            verify(find(screen, "ContinueButton").enabled)
        }

        function test_error_line_is_last_in_both_modes_data() {
            return [
                {tag: "encrypting", encrypt_mode: true, error: "erreur"},
                {tag: "decrypting", encrypt_mode: false, error: "erreur"},
                {tag: "spaces only", encrypt_mode: true, error: "   "},
            ]
        }
        function test_error_line_is_last_in_both_modes(data) {
            const screen = make({encrypt_mode: data.encrypt_mode, confirm_filled: true})
            compare(find(screen, "PasswordErrorLine"), null)
            screen.error = data.error
            const line = find(screen, "PasswordErrorLine")
            verify(line)
            compare(line.text, data.error)
            compare(line.color, K.Palette.danger)
            compare(line.font.pixelSize, 12)
            const card = find(screen, "PasswordCard")
            // The card's column lays out again before the next frame.
            tryVerify(() => line.mapToItem(card, 0, line.height).y + 20 === card.height)
            compare(line.mapToItem(card, 0, 0).x, 20)
            compare(line.width, host.width - 104)
        }

        function test_toggle_reveals_and_masks_both_fields() {
            const screen = make({})
            confirm_spy.target = screen
            const toggle = find(screen, "VisibilityToggle")
            const field = find(screen, "PasswordField")
            const confirm = find(screen, "ConfirmationField")
            mouseClick(confirm)
            keyClick(Qt.Key_A)
            compare(confirm_spy.count, 1)
            mouseClick(toggle)
            compare(toggle.text, "Masquer")
            compare(field.echoMode, TextInput.Normal)
            compare(confirm.echoMode, TextInput.Normal)
            compare(confirm.text, "a")
            mouseClick(toggle)
            compare(toggle.text, "Afficher")
            compare(field.echoMode, TextInput.Password)
            compare(confirm.echoMode, TextInput.Password)
            compare(confirm.text, "a")
            compare(confirm_spy.count, 1)
        }

        function test_every_edit_reports_the_whole_text() {
            const screen = make({})
            password_spy.target = screen
            confirm_spy.target = screen
            mouseClick(find(screen, "PasswordField"))
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_B)
            keyClick(Qt.Key_Backspace)
            keyClick(Qt.Key_Backspace)
            compare(password_spy.count, 4)
            compare(password_spy.signalArguments.map(a => a[0]), ["a", "ab", "a", ""])
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            compare(password_spy.count, 4)
            mouseClick(find(screen, "ConfirmationField"))
            keyClick(Qt.Key_X)
            keyClick(Qt.Key_Return)
            compare(confirm_spy.signalArguments.map(a => a[0]), ["x"])
            compare(password_spy.count, 4)
        }

        function test_buttons() {
            const screen = make({})
            const back = signalSpy(screen, "back_clicked")
            const next = signalSpy(screen, "continue_clicked")
            mouseClick(find(screen, "ContinueButton"))
            compare(next.count, 0)
            screen.can_continue = true
            mouseClick(find(screen, "ContinueButton"))
            compare(next.count, 1)
            mouseClick(find(screen, "BackButton"))
            compare(back.count, 1)
            // Both buttons sit at the right end of the row.
            const cont = find(screen, "ContinueButton")
            compare(cont.mapToItem(screen, cont.width, 0).x, host.width - 32)
        }

        Component {
            id: spy_component
            SignalSpy {}
        }
        function signalSpy(target, name) {
            return createTemporaryObject(spy_component, host, {target: target, signalName: name})
        }

        function test_mismatch_message_data() {
            return [
                {tag: "empty confirmation", filled: false, match: false, shown: false},
                {tag: "differs", filled: true, match: false, shown: true},
                {tag: "equal", filled: true, match: true, shown: false},
            ]
        }
        function test_mismatch_message(data) {
            const screen = make({confirm_filled: data.filled, passwords_match: data.match})
            const line = find(screen, "MismatchMessage")
            compare(line !== null, data.shown)
            if (line) {
                compare(line.text, "✗ Les deux saisies ne correspondent pas")
                compare(line.color, "#dc2626")
                K.Palette.dark_scheme = true
                compare(line.color, "#f87171")
            }
        }

        function test_strength_bar_data() {
            return [
                {tag: "score 0", score: 0, ok: false, fill: 0, colour: "#dc2626"},
                {tag: "score 1", score: 1, ok: false, fill: 150, colour: "#dc2626"},
                {tag: "score 2", score: 2, ok: false, fill: 300, colour: "#dc2626"},
                {tag: "score 3", score: 3, ok: true, fill: 450, colour: "#16a34a"},
                {tag: "score 4", score: 4, ok: true, fill: 600, colour: "#16a34a"},
                // The colour follows score_ok alone.
                {tag: "score 4 refused", score: 4, ok: false, fill: 600, colour: "#dc2626"},
            ]
        }
        function test_strength_bar(data) {
            const screen = make({strength_score: data.score, score_ok: data.ok})
            const bar = find(screen, "StrengthBar")
            const fill = find(screen, "StrengthFill")
            compare(bar.width, 600)
            compare(bar.height, 6)
            compare(bar.color, "#d1d5db")
            compare(bar.mapToItem(find(screen, "PasswordCard"), 0, 0).x, 20)
            compare(fill.width, data.fill)
            compare(fill.x, (600 - data.fill) / 2)
            compare(fill.y, 0)
            compare(fill.color, data.colour)
        }

        function test_strength_bar_follows_resize_and_scheme() {
            const screen = make({strength_score: 2})
            const fill = find(screen, "StrengthFill")
            screen.width = 504
            compare(find(screen, "StrengthBar").width, 400)
            compare(fill.width, 200)
            compare(fill.x, 100)
            K.Palette.dark_scheme = true
            compare(find(screen, "StrengthBar").color, "#33353b")
            compare(fill.color, "#f87171")
            compare(find(screen, "StrengthLabel").color, "#9ca3af")
            compare(find(screen, "CriteriaChecklist").color, "#9ca3af")
            screen.warning = "w"
            compare(find(screen, "StrengthWarning").color, "#f87171")
            K.Palette.dark_scheme = false
            compare(find(screen, "StrengthBar").color, "#d1d5db")
        }

        function test_label_and_checklist_texts_data() {
            return [
                {tag: "initial", label: "", len: false, score: false,
                 label_text: " ",
                 checklist: "✗ Longueur minimale (12 caractères)\n✗ Score de robustesse suffisant"},
                {tag: "long but weak", label: "faible", len: true, score: false,
                 label_text: "Robustesse : faible",
                 checklist: "✓ Longueur minimale (12 caractères)\n✗ Score de robustesse suffisant"},
                {tag: "spaces label", label: "  ", len: true, score: true,
                 label_text: "Robustesse :   ",
                 checklist: "✓ Longueur minimale (12 caractères)\n✓ Score de robustesse suffisant"},
            ]
        }
        function test_label_and_checklist_texts(data) {
            const screen = make({strength_label: data.label, length_ok: data.len,
                                 score_ok: data.score})
            const label = find(screen, "StrengthLabel")
            compare(label.text, data.label_text)
            compare(label.font.pixelSize, 12)
            verify(label.height > 8)
            compare(find(screen, "CriteriaChecklist").text, data.checklist)
            compare(find(screen, "CriteriaChecklist").lineCount, 2)
        }

        function test_warning_opens_and_closes_a_line() {
            const screen = make({})
            const checklist = find(screen, "CriteriaChecklist")
            const card = find(screen, "PasswordCard")
            const y_before = checklist.mapToItem(card, 0, 0).y
            const height_before = card.height
            screen.warning = "This is a top-10 common password."
            const warning = find(screen, "StrengthWarning")
            verify(warning)
            compare(warning.text, "⚠ This is a top-10 common password.")
            const label = find(screen, "StrengthLabel")
            tryVerify(() => warning.mapToItem(card, 0, 0).y > label.mapToItem(card, 0, 0).y)
            tryVerify(() => checklist.mapToItem(card, 0, 0).y === y_before + warning.height + 14)
            tryCompare(card, "height", height_before + warning.height + 14)
            screen.warning = "A long warning ".repeat(20)
            tryVerify(() => find(screen, "StrengthWarning").lineCount > 1)
            compare(find(screen, "StrengthWarning").width, host.width - 104)
            screen.warning = ""
            compare(find(screen, "StrengthWarning"), null)
            tryCompare(card, "height", height_before)
        }
    }
}
