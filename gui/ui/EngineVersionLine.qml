import QtQuick
import Kestrune as K

// "v" and the version are joined without a space: "… v2.1.0".
Text {
    required property string version

    objectName: "EngineVersionLine"
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    text: "Moteur cryptographique (kestrune_core) v" + version
    font.pixelSize: 12
    textFormat: Text.PlainText
    color: K.Palette.text_secondary
}
