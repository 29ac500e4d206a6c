// Password entry: strength feedback and confirmation while encrypting, a single field while
// decrypting. Every edit goes to the bridge; every indicator comes back from it.
import QtQuick
import QtQuick.Layouts
import Kestrune as K

Rectangle {
    id: screen
    objectName: "PasswordScreen"

    required property bool encrypt_mode
    required property bool can_continue
    required property bool confirm_filled
    required property bool passwords_match
    required property bool length_ok
    required property bool score_ok
    required property int strength_score
    required property string strength_label
    required property string error
    required property string warning
    // View state only; lost with the screen.
    property bool show_password: false

    signal password_edited(string text)
    signal confirm_edited(string text)
    signal back_clicked()
    signal continue_clicked()

    color: K.Palette.window_background
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumHeight: implicitHeight
    Component.onCompleted: password_field.forceActiveFocus()

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 32
        spacing: 20

        Text {
            objectName: "PasswordTitle"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            text: screen.encrypt_mode ? "Choisissez un mot de passe" : "Saisissez le mot de passe"
            font.pixelSize: 20
            font.weight: 600
            color: K.Palette.text_primary
            clip: true
        }

        Rectangle {
            id: card
            objectName: "PasswordCard"
            Layout.fillWidth: true
            implicitHeight: card_column.implicitHeight + 40
            implicitWidth: card_column.implicitWidth + 40
            color: K.Palette.card_background
            border.width: 1
            border.color: K.Palette.border
            radius: 10

            ColumnLayout {
                id: card_column
                anchors.fill: parent
                anchors.margins: 20
                spacing: 14

                Text {
                    objectName: "PasswordFieldLabel"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Layout.fillWidth: true
                    text: "Mot de passe"
                    font.pixelSize: 12
                    color: K.Palette.text_secondary
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    SecretField {
                        id: password_field
                        objectName: "PasswordField"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        placeholderText: screen.encrypt_mode ? "Au moins 12 caractères"
                                                             : "Mot de passe de l'archive"
                        show_password: screen.show_password
                        accessible_name: "Mot de passe"
                        onTextEdited: screen.password_edited(text)
                        Keys.onReturnPressed: event => continue_button.press_by_key(event)
                        Keys.onEnterPressed: event => continue_button.press_by_key(event)
                    }

                    PushButton {
                        objectName: "VisibilityToggle"
                        Layout.preferredWidth: 90
                        Layout.minimumWidth: 90
                        Layout.maximumWidth: 90
                        Layout.fillHeight: true
                        text: screen.show_password ? "Masquer" : "Afficher"
                        onClicked: screen.show_password = !screen.show_password
                    }
                }

                // Absent elements are invisible loaders, which take no cell and no spacing.
                // The linter resolves the ids read inside a Loader's component only in a bound
                // file, and Qt 6.4's Loader cannot create a bound component.
                // qmllint disable unqualified
                Loader {
                    Layout.fillWidth: true
                    Layout.minimumHeight: 6
                    Layout.maximumHeight: 6
                    Layout.preferredHeight: 6
                    active: screen.encrypt_mode
                    visible: active
                    sourceComponent: StrengthBar {
                        screen_width: screen.width
                        strength_score: screen.strength_score
                        score_ok: screen.score_ok
                    }
                }

                Loader {
                    Layout.fillWidth: true
                    Layout.minimumWidth: item ? (item as Item).implicitWidth : 0
                    active: screen.encrypt_mode
                    visible: active
                    sourceComponent: StrengthLabel {
                        strength_label: screen.strength_label
                    }
                }

                // A wrapped text asks for no width of its own.
                Loader {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    active: screen.encrypt_mode && screen.warning !== ""
                    visible: active
                    sourceComponent: StrengthWarning {
                        warning: screen.warning
                    }
                }

                Loader {
                    Layout.fillWidth: true
                    Layout.minimumWidth: item ? (item as Item).implicitWidth : 0
                    active: screen.encrypt_mode
                    visible: active
                    sourceComponent: CriteriaChecklist {
                        length_ok: screen.length_ok
                        score_ok: screen.score_ok
                    }
                }

                Loader {
                    Layout.fillWidth: true
                    active: screen.encrypt_mode
                    visible: active
                    sourceComponent: ConfirmationLabel {}
                }

                Loader {
                    Layout.fillWidth: true
                    active: screen.encrypt_mode
                    visible: active
                    sourceComponent: ConfirmationField {
                        show_password: screen.show_password
                        onConfirm_edited: text => screen.confirm_edited(text)
                        Keys.onReturnPressed: event => continue_button.press_by_key(event)
                        Keys.onEnterPressed: event => continue_button.press_by_key(event)
                    }
                }

                Loader {
                    Layout.fillWidth: true
                    active: screen.encrypt_mode && screen.confirm_filled && !screen.passwords_match
                    visible: active
                    sourceComponent: MismatchMessage {}
                }

                Loader {
                    Layout.fillWidth: true
                    active: screen.error !== ""
                    visible: active
                    sourceComponent: PasswordErrorLine {
                        error: screen.error
                    }
                }
                // qmllint enable unqualified
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            // Pushes the buttons to the right end of the row.
            Item {
                Layout.fillWidth: true
            }

            PushButton {
                objectName: "BackButton"
                Layout.fillHeight: true
                text: "Retour"
                onClicked: screen.back_clicked()
            }

            PushButton {
                id: continue_button
                objectName: "ContinueButton"
                Layout.fillHeight: true
                text: "Continuer"
                highlighted: true
                enabled: screen.can_continue
                onClicked: screen.continue_clicked()
            }
        }
    }
}
