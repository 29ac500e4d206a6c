import QtQuick
import QtQuick.Controls
import Kestrune as K

// One entry of a folder listing. It only reports the pointer: the bridge decides what a click
// means and, in a listing whose rows can be marked, rewrites the row's `selected` flag.
Item {
    id: row
    objectName: marks_rows ? "PickerRow" : "DestinationRow"

    required property int index
    required property string name
    required property string kind
    required property string size
    required property bool is_dir
    required property bool selected
    // A row that can be marked has a selection background and a size column, and reports
    // every release with its modifiers; any other row reports clicks only.
    property bool marks_rows: false

    readonly property string folder_glyph: "📁"
    readonly property string file_glyph: "📄"
    readonly property real size_room: marks_rows ? 70 + 8 : 0

    signal row_pointer(int row, bool control, bool shift)
    signal row_clicked(int row)
    signal row_double_clicked(int row)

    width: ListView.view ? ListView.view.width : implicitWidth
    Accessible.role: Accessible.ListItem
    Accessible.name: row.name
    Accessible.selectable: row.marks_rows
    Accessible.selected: row.marks_rows && row.selected
    height: 32
    implicitWidth: 156 + size_room
    implicitHeight: 32

    // Taken out of the row, not hidden, when the row cannot be marked: such a row has no
    // background at all and its first item is the icon.
    Rectangle {
        parent: row.marks_rows ? row : null
        anchors.fill: parent
        color: row.selected ? K.Palette.selection_background : "transparent"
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
        width: Math.max(0, row.width - row.implicitWidth)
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
        x: row.width - 110 - row.size_room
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
        parent: row.marks_rows ? row : null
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

    // The toolkit reports no click for the release that completes a double click; that
    // release reports it here, from the flag the double click left. A row that can be marked
    // counts any left release, with the modifiers held at that moment, and reports the double
    // click first, then the pointer: both go out from the release, so the pointer reaches the
    // new listing when the double click opened a folder, even though this row is then being
    // replaced. Any other row reports a click, then the double click, when the release is
    // inside it.
    MouseArea {
        property bool double_click_pending: false

        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onClicked: {
            if (!row.marks_rows) {
                row.row_clicked(row.index);
            }
        }
        onDoubleClicked: double_click_pending = true
        onCanceled: double_click_pending = false
        onReleased: mouse => {
            const index = row.index;
            const control = (mouse.modifiers & Qt.ControlModifier) !== 0;
            const shift = (mouse.modifiers & Qt.ShiftModifier) !== 0;
            const completes_double_click = double_click_pending;
            double_click_pending = false;
            const reporter = row;
            if (reporter.marks_rows) {
                if (completes_double_click) {
                    reporter.row_double_clicked(index);
                }
                reporter.row_pointer(index, control, shift);
                return;
            }
            if (completes_double_click && containsMouse) {
                reporter.row_clicked(index);
                reporter.row_double_clicked(index);
            }
        }
    }

    // The keyboard's current row, while the list has the keyboard; last, above the rest.
    Rectangle {
        objectName: "CurrentRowMark"
        anchors.fill: parent
        z: 1
        visible: row.ListView.isCurrentItem && row.ListView.view !== null
                 && row.ListView.view.activeFocus
        color: "transparent"
        border.width: 2
        border.color: K.Palette.accent
        radius: 2
    }
}
