// QtQuick 2.15: later versions bring a Palette type of their own that would hide ours.
import QtQuick 2.15

Text {
    objectName: "StrengthLabel"
    required property string strength_label

    // A lone space keeps the line at its normal height before anything is assessed.
    text: strength_label === "" ? " " : "Robustesse : " + strength_label
    font.pixelSize: 12
    color: Palette.text_secondary
    clip: true
}
