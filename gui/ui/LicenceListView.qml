pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune as K

// The component list: a ListView, so only the rows in view are created.
Item {
    id: view

    required property QtObject library_licences
    readonly property real minimum_height: introduction.implicitHeight + fullTextsButton.implicitHeight
                                           + 50 + 16

    signal full_texts_clicked()

    objectName: "LicenceListView"
    clip: true
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column

        anchors.fill: parent
        spacing: 8

        Text {
            id: introduction

            objectName: "LicenceListIntroduction"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            text: "Composants tiers utilisés par cette application et leur licence respective ("
                  + list.count + " composants, liste générée automatiquement à la compilation)."
            font.pixelSize: 12
            textFormat: Text.PlainText
            color: K.Palette.text_secondary
            wrapMode: Text.WordWrap
        }

        PushButton {
            id: fullTextsButton

            objectName: "FullTextsButton"
            Layout.alignment: Qt.AlignLeft
            // The view clips at the button's left edge.
            focus_ring_inset: true
            text: "Textes complets des licences"
            onClicked: view.full_texts_clicked()
        }

        ListView {
            id: list

            objectName: "LicenceList"
            Accessible.role: Accessible.List
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 50
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: view.library_licences
            delegate: LicenceRow {}

            ScrollBar.vertical: ScrollBar {}
        }
    }
}
