import QtQuick
import Kestrune as K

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
                            noteSlot.item ? (noteSlot.item as Item).implicitWidth : 0) + 20
    color: K.Palette.card_background
    border.width: 1
    border.color: K.Palette.border
    radius: 8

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
            clip: true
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
            clip: true
            text: row.licence
            font.pixelSize: 12
            textFormat: Text.PlainText
            color: K.Palette.accent
        }

        // The linter resolves the ids read inside a Loader's component only in a bound
        // file, and Qt 6.4's Loader cannot create a bound component.
        // qmllint disable unqualified
        Loader {
            id: noteSlot

            active: row.note !== ""
            visible: active
            sourceComponent: Text {
                objectName: "LicenceNote"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                width: row.width - 20
                clip: true
                text: row.note
                font.pixelSize: 12
                textFormat: Text.PlainText
                color: K.Palette.text_secondary
            }
        }
        // qmllint enable unqualified
    }
}
