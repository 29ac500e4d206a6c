// A password entry. Nothing binds its text, and assistive technologies read mask characters
// only: the bridge exposes every item whose `secret_field` is true through its own accessible
// interface, as Qt Quick's hands out the text.
import QtQuick
import QtQuick.Controls

TextField {
    required property bool show_password
    required property string accessible_name
    readonly property bool secret_field: true

    echoMode: show_password ? TextInput.Normal : TextInput.Password
    Accessible.role: Accessible.EditableText
    Accessible.name: accessible_name
    Accessible.passwordEdit: true

    FocusRing {}
}
