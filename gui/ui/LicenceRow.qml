import QtQuick
import Kestrune as K

// One component as a small card; a line longer than the card wraps inside it, so that a long
// licence expression is read whole. The row takes the keyboard focus, so that each can be read in turn.
Rectangle {
    id: row

    required property int index
    required property string name
    required property string licence

    objectName: "LicenceRow"
    width: ListView.view ? ListView.view.width : implicitWidth
    height: lines.implicitHeight
    implicitWidth: Math.max(nameLine.implicitWidth, licenceLine.implicitWidth) + 20
    color: K.Palette.card_background
    border.width: 1
    border.color: K.Palette.border
    radius: 8
    // Reached by Tab, one row after the other; the focused row comes into view.
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: row.name
    Accessible.description: row.licence
    Accessible.focusable: true
    onActiveFocusChanged: {
        if (activeFocus && ListView.view)
            ListView.view.positionViewAtIndex(index, ListView.Contain)
    }

    FocusRing {
        // The list clips at the row's edges.
        inset: true
    }

    Column {
        id: lines

        width: row.width
        padding: 10
        spacing: 2

        Text {
            id: nameLine

            objectName: "LicenceRowName"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            width: row.width - 20
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            text: row.name
            font.pixelSize: 13
            textFormat: Text.PlainText
            font.weight: 600
            color: K.Palette.text_primary
        }

        Text {
            id: licenceLine

            objectName: "LicenceRowLicence"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            width: row.width - 20
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            text: row.licence
            font.pixelSize: 12
            textFormat: Text.PlainText
            color: K.Palette.accent
        }
    }
}
