import QtQuick
// Last, so that Palette is ours and not QtQuick's type of the same name.
import Kestrune

// One component as a small card; the lines never wrap and are cut off at the
// card's inner edge.
Rectangle {
    id: row

    required property int index
    required property string name
    required property string licence
    required property string note

    objectName: "LicenceRow"
    width: ListView.view ? ListView.view.width : implicitWidth
    height: lines.implicitHeight
    implicitWidth: Math.max(nameLine.implicitWidth, licenceLine.implicitWidth,
                            noteSlot.item ? noteSlot.item.implicitWidth : 0) + 20
    color: Palette.card_background
    border.width: 1
    border.color: Palette.border
    radius: 8

    Column {
        id: lines

        width: row.width
        padding: 10
        spacing: 2

        Text {
            id: nameLine

            objectName: "LicenceRowName"
            width: row.width - 20
            clip: true
            text: row.name
            font.pixelSize: 13
            textFormat: Text.PlainText
            font.weight: 600
            color: Palette.text_primary
        }

        Text {
            id: licenceLine

            objectName: "LicenceRowLicence"
            width: row.width - 20
            clip: true
            text: row.licence
            font.pixelSize: 12
            textFormat: Text.PlainText
            color: Palette.accent
        }

        Loader {
            id: noteSlot

            active: row.note !== ""
            visible: active
            sourceComponent: Text {
                objectName: "LicenceNote"
                width: row.width - 20
                clip: true
                text: row.note
                font.pixelSize: 12
                textFormat: Text.PlainText
                color: Palette.text_secondary
            }
        }
    }
}
