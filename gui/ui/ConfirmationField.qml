// The second entry of a new password. Its text is never set from outside.
import QtQuick
import QtQuick.Controls

TextField {
    objectName: "ConfirmationField"
    required property bool show_password
    signal confirm_edited(string text)

    placeholderText: "Ressaisissez le mot de passe"
    echoMode: show_password ? TextInput.Normal : TextInput.Password
    onTextEdited: confirm_edited(text)
}
