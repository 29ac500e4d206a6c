// One item of the selection, with the button that takes it out. The row changes nothing itself.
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
        MouseArea {
            anchors.fill: parent
            onClicked: row.remove_item(row.index)
        }
    }
}
