import QtQuick
import Kestrune

Text {
    objectName: "StrengthWarning"
    required property string warning

    text: "⚠ " + warning
    font.pixelSize: 12
    color: Palette.danger
    wrapMode: Text.WordWrap
}
