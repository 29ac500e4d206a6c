import QtQuick
import Kestrune as K

Text {
    objectName: "StrengthWarning"
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    required property string warning

    text: "⚠ " + warning
    font.pixelSize: 12
    color: K.Palette.danger
    wrapMode: Text.WordWrap
    textFormat: Text.PlainText
}
