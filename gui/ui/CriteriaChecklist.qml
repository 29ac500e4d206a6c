// QtQuick 2.15: later versions bring a Palette type of their own that would hide ours.
import QtQuick 2.15

Text {
    objectName: "CriteriaChecklist"
    required property bool length_ok
    required property bool score_ok

    text: (length_ok ? "✓" : "✗") + " Longueur minimale (12 caractères)\n"
          + (score_ok ? "✓" : "✗") + " Score de robustesse suffisant"
    font.pixelSize: 12
    color: Palette.text_secondary
    clip: true
}
