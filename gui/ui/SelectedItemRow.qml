// One item of the selection, with the button that takes it out. The row changes nothing itself.
// The button takes the keyboard focus; the row is a list item for assistive technologies.
import QtQuick
import QtQuick.Controls
import Kestrune as K

Item {
    id: row

    required property int index
    required property string path
    required property string name
    required property string size
    required property bool is_dir

    signal remove_item(int index)

    readonly property string folder_glyph: "📁"
    readonly property string file_glyph: "📄"
    readonly property string remove_glyph: "✕"

    height: 28
    Accessible.role: Accessible.ListItem
    Accessible.name: row.name

    // A Label: the icon has no colour of its own and follows the toolkit's text colour.
    Label {
        objectName: "ItemIcon"
        x: 0
        width: 18
        height: row.height
        text: row.is_dir ? row.folder_glyph : row.file_glyph
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "ItemName"
        x: 26
        width: Math.max(0, row.width - 64 - size_text.width)
        height: row.height
        text: row.name
        font.pixelSize: 13
        color: K.Palette.text_primary
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: size_text
        objectName: "ItemSize"
        x: row.width - 30 - width
        width: implicitWidth
        height: row.height
        text: row.size
        font.pixelSize: 11
        color: K.Palette.text_secondary
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Rectangle {
        objectName: "RemoveButton"
        x: row.width - 22
        y: 0
        width: 22
        height: 22
        radius: 4
        color: "transparent"

        Text {
            objectName: "RemoveGlyph"
            anchors.centerIn: parent
            text: row.remove_glyph
            font.pixelSize: 13
            color: K.Palette.danger
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ClickArea {
            objectName: "RemoveArea"
            accessible_name: "Supprimer de la sélection : " + row.name
            // The list clips at the button's right edge.
            focus_ring_inset: true
            onClicked: row.remove_item(row.index)
            // The focused row comes into view, so that the next one is there for Tab.
            onActiveFocusChanged: {
                if (activeFocus && row.ListView.view)
                    row.ListView.view.positionViewAtIndex(row.index, ListView.Contain)
            }
        }
    }
}
