import QtQuick
import Kestrune as K

Text {
    objectName: "ConfirmationLabel"
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    text: "Confirmation"
    font.pixelSize: 12
    color: K.Palette.text_secondary
}
