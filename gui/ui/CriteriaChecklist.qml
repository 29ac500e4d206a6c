import QtQuick
import Kestrune as K

Text {
    objectName: "CriteriaChecklist"
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    required property bool length_ok
    required property bool score_ok

    text: (length_ok ? "✓" : "✗") + " Longueur minimale (12 caractères)\n"
          + (score_ok ? "✓" : "✗") + " Score de robustesse suffisant"
    font.pixelSize: 12
    color: K.Palette.text_secondary
    clip: true
}
