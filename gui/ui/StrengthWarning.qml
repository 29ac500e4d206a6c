// QtQuick 2.15: later versions bring a Palette type of their own that would hide ours.
import QtQuick 2.15

Text {
    objectName: "StrengthWarning"
    required property string warning

    text: "⚠ " + warning
    font.pixelSize: 12
    color: Palette.danger
    wrapMode: Text.WordWrap
}
