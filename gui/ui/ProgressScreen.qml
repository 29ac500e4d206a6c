// The running job: its name, a bar that fills from the middle, the percentage and the
// bridge's progress line, and "Annuler".
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kestrune as K

Rectangle {
    id: screen
    objectName: "ProgressScreen"

    required property string title
    required property int percent
    required property string text

    signal cancel_clicked()

    color: K.Palette.window_background
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumHeight: implicitHeight
    Component.onCompleted: cancel_button.forceActiveFocus()

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        spacing: 20

        Text {
            objectName: "ProgressTitle"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Layout.fillWidth: true
            text: screen.title
            font.pixelSize: 20
            font.weight: 600
            color: K.Palette.text_primary
            horizontalAlignment: Text.AlignHCenter
            clip: true
        }

        Rectangle {
            id: track
            objectName: "ProgressTrack"
            Layout.fillWidth: true
            Layout.minimumHeight: 12
            Layout.maximumHeight: 12
            Layout.preferredHeight: 12
            radius: 6
            color: K.Palette.border
            // Read by the bridge's accessible interface, which exposes the track as a progress
            // bar with this value.
            readonly property int progress_percent: screen.percent
            Accessible.role: Accessible.ProgressBar
            Accessible.name: screen.title

            Rectangle {
                objectName: "ProgressFill"
                readonly property real fill_width: screen.percent / 100 * (screen.width - 64)
                y: 0
                x: (track.width - fill_width) / 2
                width: fill_width
                height: 12
                radius: 6
                color: K.Palette.accent
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 0

            Text {
                objectName: "PercentText"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: screen.percent + " %"
                font.pixelSize: 12
                color: K.Palette.text_secondary
            }

            // The free width lies between the two texts.
            Item {
                Layout.fillWidth: true
            }

            Text {
                objectName: "ProgressLine"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: screen.text
                font.pixelSize: 12
                color: K.Palette.text_secondary
                textFormat: Text.PlainText
            }
        }

        PushButton {
            id: cancel_button
            objectName: "CancelButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Annuler"
            onClicked: screen.cancel_clicked()
        }
    }
}
