pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune as K

// Where the result goes: a folder browsed like in the file picker, and a name.
BrowsingPanel {
    id: panel

    // Re-written values must reach the field even when unchanged, hence `var`.
    required property var file_name
    required property bool encrypt_mode
    // The name is that of an entry the job would replace (encrypting) or join (decrypting).
    property bool name_exists: false

    signal confirm_clicked
    signal file_name_edited(string text)

    // The name is what the panel asks for; the path field belongs to the browser.
    initial_focus: name_field
    title: encrypt_mode ? "Enregistrer l'archive chiffrée" : "Choisir le dossier de destination"
    // The buttons may shrink to 32 px each.
    Layout.minimumWidth: Math.max(header_minimum_width, name_label.implicitWidth,
                                  160 + 12 + 32 + 12 + 32) + 64

    Text {
        id: name_label
        objectName: "NameLabel"

        text: panel.encrypt_mode ? "Nom du fichier" : "Nom du dossier"
        font.pixelSize: 12
        color: K.Palette.text_secondary
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        Layout.fillWidth: true
        Layout.minimumWidth: implicitWidth
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // Said before the name is confirmed: the job replaces without asking.
    Text {
        objectName: "ReplaceNotice"

        visible: panel.name_exists
        text: panel.encrypt_mode ? "Un fichier de ce nom existe déjà : il sera remplacé."
                                 : "Ce dossier existe déjà : les éléments de même nom seront remplacés."
        font.pixelSize: 12
        color: K.Palette.danger
        horizontalAlignment: Text.AlignLeft
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    RowLayout {
        spacing: 12
        Layout.fillWidth: true
        Layout.fillHeight: false

        // Edits go to the bridge only; Enter presses "Enregistrer" when it can be pressed.
        TextField {
            id: name_field
            objectName: "NameField"
            text: panel.file_name
            Accessible.name: name_label.text
            Keys.onReturnPressed: event => save_button.press_by_key(event)
            Keys.onEnterPressed: event => save_button.press_by_key(event)
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 160
            Layout.minimumHeight: 32
            Layout.preferredWidth: 160
            onTextEdited: panel.file_name_edited(text)

            FocusRing {}
        }

        PushButton {
            objectName: "CancelButton"
            text: "Annuler"
            Layout.fillHeight: true
            Layout.minimumWidth: 32
            Layout.minimumHeight: 32
            onClicked: panel.cancel_clicked()
        }

        PushButton {
            id: save_button
            objectName: "SaveButton"
            text: "Enregistrer"
            highlighted: true
            // Blanks, "." and ".." name no entry of the folder, and a "/" names one elsewhere.
            enabled: {
                const name = name_field.text
                return name.trim() !== "" && name !== "." && name !== ".." && !name.includes("/")
            }
            Layout.fillHeight: true
            Layout.minimumWidth: 32
            Layout.minimumHeight: 32
            onClicked: panel.confirm_clicked()
        }
    }
}
