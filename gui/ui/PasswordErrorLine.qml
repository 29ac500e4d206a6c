import QtQuick
import Kestrune as K

Text {
    objectName: "PasswordErrorLine"
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    required property string error

    text: error
    font.pixelSize: 12
    color: K.Palette.danger
    textFormat: Text.PlainText
    clip: true
}
