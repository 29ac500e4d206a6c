import QtQuick
// Last, so that Palette is ours and not QtQuick's type of the same name.
import Kestrune

// "v" and the version are joined without a space: "… v2.1.0".
Text {
    property string version: ""

    objectName: "EngineVersionLine"
    text: "Moteur cryptographique (kestrune_core) v" + version
    font.pixelSize: 12
    textFormat: Text.PlainText
    color: Palette.text_secondary
}
