import QtQuick
import Kestrune as K

// A plain clickable tab: no hover or pressed look; it takes the keyboard focus like a button.
Rectangle {
    id: tab

    required property string label
    required property bool selected
    readonly property real natural_width: labelText.implicitWidth

    signal clicked()

    implicitWidth: natural_width
    implicitHeight: 32
    radius: 6
    border.width: 1
    border.color: K.Palette.border
    color: selected ? K.Palette.accent : K.Palette.card_background

    Text {
        id: labelText

        objectName: "InfoTabLabel"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        x: (tab.width - width) / 2
        y: (tab.height - height) / 2
        text: tab.label
        font.pixelSize: 13
        textFormat: Text.PlainText
        color: tab.selected ? K.Palette.selected_tab_text : K.Palette.text_primary
    }

    ClickArea {
        objectName: "InfoTabArea"
        accessible_name: tab.label
        Accessible.role: Accessible.PageTab
        Accessible.checkable: true
        Accessible.checked: tab.selected
        onClicked: tab.clicked()
    }
}
