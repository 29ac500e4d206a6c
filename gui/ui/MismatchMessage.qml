import QtQuick
import Kestrune as K

Text {
    objectName: "MismatchMessage"
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    text: "✗ Les deux saisies ne correspondent pas"
    font.pixelSize: 12
    color: K.Palette.danger
    clip: true
}
