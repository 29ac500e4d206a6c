// The toolkit's standard push button with a visible focus mark, named by its text for
// assistive technologies, and pressed by Enter as well as by Space while it has the focus.
import QtQuick
import QtQuick.Controls

Button {
    id: button

    property alias focus_ring_inset: ring.inset
    // Exposed by the bridge's own accessible interface, which reports a disabled button as such.
    readonly property bool push_button: true

    Accessible.name: text
    Keys.onReturnPressed: event => button.press_by_key(event)
    Keys.onEnterPressed: event => button.press_by_key(event)

    // A held key repeats: only its first press counts, so that holding Enter on one screen
    // does not press the button that takes the focus on the next.
    function press_by_key(event: KeyEvent) {
        if (!event.isAutoRepeat && enabled)
            clicked()
    }

    FocusRing {
        id: ring
    }
}
