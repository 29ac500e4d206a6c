// The pointer area of a card or button that a screen draws itself, reachable by the keyboard
// as well: it takes the focus in the Tab chain, shows the focus mark, is pressed by Space,
// Return or Enter, and is exposed as a push button with the name of what it does.
import QtQuick

Item {
    id: area

    required property string accessible_name
    property string accessible_description: ""
    property bool hover_enabled: false
    property alias focus_ring_inset: ring.inset
    readonly property alias containsMouse: pointer.containsMouse

    signal clicked

    anchors.fill: parent
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: accessible_name
    Accessible.description: accessible_description
    Accessible.focusable: true
    Accessible.onPressAction: area.clicked()

    Keys.onSpacePressed: event => area.press_by_key(event)
    Keys.onReturnPressed: event => area.press_by_key(event)
    Keys.onEnterPressed: event => area.press_by_key(event)

    // A held key repeats: only its first press counts, as for the push buttons.
    function press_by_key(event: KeyEvent) {
        if (!event.isAutoRepeat && enabled)
            clicked()
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        hoverEnabled: area.hover_enabled
        onClicked: area.clicked()
    }

    FocusRing {
        id: ring
    }
}
