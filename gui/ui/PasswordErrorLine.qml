import QtQuick
import Kestrune

Text {
    objectName: "PasswordErrorLine"
    required property string error

    text: error
    font.pixelSize: 12
    color: Palette.danger
    clip: true
}
