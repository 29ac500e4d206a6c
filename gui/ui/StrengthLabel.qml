import QtQuick
import Kestrune as K

Text {
    objectName: "StrengthLabel"
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    required property string strength_label

    // A lone space keeps the line at its normal height before anything is assessed.
    text: strength_label === "" ? " " : "Robustesse : " + strength_label
    font.pixelSize: 12
    color: K.Palette.text_secondary
    textFormat: Text.PlainText
    clip: true
}
