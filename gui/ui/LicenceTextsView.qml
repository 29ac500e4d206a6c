pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The full licence texts, one row per paragraph. Over a thousand paragraphs:
// a ListView creates and measures only the ones in view.
Item {
    id: view

    required property QtObject licence_texts
    readonly property real minimum_height: backButton.implicitHeight + 8 + 50

    signal back_to_list_clicked()

    objectName: "LicenceTextsView"
    clip: true
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column

        anchors.fill: parent
        spacing: 8

        PushButton {
            id: backButton

            objectName: "BackToListButton"
            Layout.alignment: Qt.AlignLeft
            // The view clips at the button's left edge.
            focus_ring_inset: true
            text: "← Liste des composants"
            onClicked: view.back_to_list_clicked()
        }

        ListView {
            id: list

            objectName: "LicenceTextsList"
            Accessible.role: Accessible.List
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 50
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: view.licence_texts
            delegate: LicenceParagraph {}

            ScrollBar.vertical: ScrollBar {}
        }
    }
}
