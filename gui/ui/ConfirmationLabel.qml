// QtQuick 2.15: later versions bring a Palette type of their own that would hide ours.
import QtQuick 2.15

Text {
    objectName: "ConfirmationLabel"
    text: "Confirmation"
    font.pixelSize: 12
    color: Palette.text_secondary
}
