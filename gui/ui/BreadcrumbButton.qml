import QtQuick
import Kestrune as K

// One step of the breadcrumb trail: its label, then a separator unless it is the last one. The
// label takes the keyboard focus and is pressed by Space or Enter, like a button.
// `share` is this button's part of the strip's spare width: half widens the label, half the
// separator (the last label takes all of it), so the segments spread over the whole strip.
Item {
    id: button
    objectName: "BreadcrumbButton"

    required property string label
    required property string path
    required property int index
    required property int count
    property real share: 0

    readonly property bool has_separator: index < count - 1
    readonly property real label_natural_width: Math.ceil(label_text.implicitWidth)
    readonly property real separator_natural_width: separator.item
        ? Math.ceil((separator.item as Item).implicitWidth) : 0
    readonly property real min_width: label_natural_width
        + (has_separator ? 4 + separator_natural_width : 0)
    readonly property real min_height: Math.max(
        Math.ceil(label_text.implicitHeight),
        separator.item ? Math.ceil((separator.item as Item).implicitHeight) : 0)

    readonly property bool has_focus: area.activeFocus

    signal clicked(string path)

    width: min_width + share
    implicitWidth: min_width
    implicitHeight: min_height

    Text {
        id: label_text
        objectName: "BreadcrumbLabel"

        width: button.label_natural_width + (button.has_separator ? button.share / 2 : button.share)
        height: button.height
        text: button.label
        font.pixelSize: 13
        color: K.Palette.accent
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
        elide: Text.ElideNone
        textFormat: Text.PlainText

        Accessible.role: Accessible.StaticText
        Accessible.name: button.label

        ClickArea {
            id: area
            objectName: "BreadcrumbArea"
            accessible_name: button.label
            accessible_description: button.path
            // The strip clips at the label's edges.
            focus_ring_inset: true
            onClicked: button.clicked(button.path)
        }
    }

    Loader {
        id: separator

        active: button.has_separator
        x: label_text.width + 4
        width: button.separator_natural_width + button.share / 2
        height: button.height
        sourceComponent: BreadcrumbSeparator {}
    }
}
