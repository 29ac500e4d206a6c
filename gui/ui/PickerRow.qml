import QtQuick
import QtQuick.Controls
import Kestrune as K

// One entry of the file picker's listing. It only reports the pointer: the bridge decides
// what a click means and rewrites the row's `selected` flag.
Item {
    id: row
    objectName: "PickerRow"

    required property int index
    required property string name
    required property string kind
    required property string size
    required property bool is_dir
    required property bool selected

    readonly property string folder_glyph: "📁"
    readonly property string file_glyph: "📄"
    readonly property color selection_background: K.Palette.dark_scheme ? "#2A3F66" : "#DBE7FF"

    signal row_pointer(int row, bool control, bool shift)
    signal row_double_clicked(int row)

    width: ListView.view ? ListView.view.width : implicitWidth
    height: 32
    implicitWidth: 234
    implicitHeight: 32

    Rectangle {
        anchors.fill: parent
        color: row.selected ? row.selection_background : "transparent"
    }

    // The icon has no colour of its own: it follows the toolkit's text colour.
    Label {
        x: 10
        width: 20
        height: row.height
        text: row.is_dir ? row.folder_glyph : row.file_glyph
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        Accessible.name: text
    }

    Text {
        x: 38
        width: Math.max(0, row.width - 234)
        height: row.height
        text: row.name
        font.pixelSize: 13
        color: K.Palette.text_primary
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        x: row.width - 188
        width: 100
        height: row.height
        text: row.kind
        font.pixelSize: 11
        color: K.Palette.text_secondary
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Text {
        x: row.width - 80
        width: 70
        height: row.height
        text: row.size
        font.pixelSize: 11
        color: K.Palette.text_secondary
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // Any left release counts, with the modifiers held at that moment. The release that
    // completes a double click reports the double click first, then the pointer: both go out
    // from the release, so the pointer reaches the new listing when the double click opened a
    // folder, even though this row is then being replaced.
    MouseArea {
        property bool double_click_pending: false

        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onDoubleClicked: double_click_pending = true
        onCanceled: double_click_pending = false
        onReleased: mouse => {
            const index = row.index;
            const control = (mouse.modifiers & Qt.ControlModifier) !== 0;
            const shift = (mouse.modifiers & Qt.ShiftModifier) !== 0;
            const panel_row = row;
            if (double_click_pending) {
                double_click_pending = false;
                panel_row.row_double_clicked(index);
            }
            panel_row.row_pointer(index, control, shift);
        }
    }
}
