import QtQuick
// Qualified: unqualified, `Palette` names QtQuick's own type of that name.
import Kestrune as K

Text {
    objectName: "MismatchMessage"
    text: "✗ Les deux saisies ne correspondent pas"
    font.pixelSize: 12
    color: K.Palette.danger
    clip: true
}
