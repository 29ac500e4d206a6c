import QtQuick
import QtQuick.Controls
import Kestrune as K

// One entry of the destination panel's listing: icon, name and kind; never highlighted.
Item {
    id: row
    objectName: "DestinationRow"

    required property int index
    required property string name
    required property string kind
    required property bool is_dir

    readonly property string folder_glyph: "📁"
    readonly property string file_glyph: "📄"

    signal row_clicked(int row)
    signal row_double_clicked(int row)

    width: ListView.view ? ListView.view.width : implicitWidth
    height: 32
    implicitWidth: 156
    implicitHeight: 32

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
        width: Math.max(0, row.width - 156)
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
        x: row.width - 110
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

    // The toolkit reports no click for the release that completes a double click: that
    // release reports the click, then the double click, when it is inside the row.
    MouseArea {
        property bool double_click_pending: false

        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onClicked: row.row_clicked(row.index)
        onDoubleClicked: double_click_pending = true
        onCanceled: double_click_pending = false
        onReleased: {
            if (!double_click_pending) {
                return;
            }
            double_click_pending = false;
            if (containsMouse) {
                const index = row.index;
                row.row_clicked(index);
                row.row_double_clicked(index);
            }
        }
    }
}
