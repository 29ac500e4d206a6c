// The keyboard focus mark of the control it is put in: an accent outline around it, a pixel
// apart, shown while the control has the active focus. `inset` draws it inside the control's
// edge instead, for a control at the edge of a clipping parent.
import QtQuick
import Kestrune as K

Rectangle {
    property bool inset: false

    objectName: "FocusRing"
    anchors.fill: parent
    anchors.margins: inset ? 0 : -3
    z: 1
    visible: parent.activeFocus
    color: "transparent"
    border.width: 2
    border.color: K.Palette.accent
    radius: inset ? 2 : 5
}
