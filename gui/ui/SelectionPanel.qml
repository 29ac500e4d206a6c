// The card listing the current selection: a count header over a scrolling list of rows.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kestrune as K

Rectangle {
    id: panel

    required property QtObject items

    signal remove_item(int index)

    // Every model of the bridge has `count`; qmllint 6.4 knows them only as QtObject.
    readonly property int count: items !== null ? items.count : 0 // qmllint disable type
    readonly property real minimum_width: header.implicitWidth + 24

    implicitHeight: 150
    color: K.Palette.card_background
    border.width: 1
    border.color: K.Palette.border
    radius: 10

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        Text {
            id: header
            objectName: "SelectionHeader"
            Layout.fillWidth: true
            text: "Sélection actuelle (" + panel.count + " élément(s))"
            font.pixelSize: 12
            color: K.Palette.text_secondary
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        ListScrollView {
            rows_height: panel.count * 28  // SelectedItemRow's height
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 50

            ListView {
                id: list
                objectName: "SelectionList"
                model: panel.items
                clip: true
                Accessible.role: Accessible.List
                delegate: SelectedItemRow {
                    width: list.width
                    onRemove_item: index => panel.remove_item(index)
                }
            }
        }
    }
}
