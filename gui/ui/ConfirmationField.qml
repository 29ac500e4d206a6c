// The second entry of a new password. Its text is never set from outside.
import QtQuick

SecretField {
    objectName: "ConfirmationField"
    signal confirm_edited(string text)

    placeholderText: "Ressaisissez le mot de passe"
    accessible_name: "Confirmation"
    onTextEdited: confirm_edited(text)
}
