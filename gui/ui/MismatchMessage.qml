// QtQuick 2.15: later versions bring a Palette type of their own that would hide ours.
import QtQuick 2.15

Text {
    objectName: "MismatchMessage"
    text: "✗ Les deux saisies ne correspondent pas"
    font.pixelSize: 12
    color: Palette.danger
    clip: true
}
