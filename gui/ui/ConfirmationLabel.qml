import QtQuick
import Kestrune

Text {
    objectName: "ConfirmationLabel"
    text: "Confirmation"
    font.pixelSize: 12
    color: Palette.text_secondary
}
