import QtQuick
import Kestrune

Text {
    objectName: "MismatchMessage"
    text: "✗ Les deux saisies ne correspondent pas"
    font.pixelSize: 12
    color: Palette.danger
    clip: true
}
