// The outcome of the last operation and the way back to the start screen.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
// Qualified: unqualified, `Palette` names QtQuick's own type of that name.
import Kestrune as K

Rectangle {
    id: screen
    objectName: "ResultScreen"

    property bool succeeded: true
    property string title: ""
    property string message: ""

    signal new_operation_clicked()

    color: K.Palette.window_background
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumHeight: implicitHeight

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        spacing: 20

        Rectangle {
            id: card
            objectName: "ResultCard"
            Layout.fillWidth: true
            Layout.minimumHeight: 180
            Layout.maximumHeight: 180
            Layout.preferredHeight: 180
            color: K.Palette.card_background
            border.width: 1
            border.color: K.Palette.border
            radius: 10

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                spacing: 10

                Text {
                    objectName: "ResultHeading"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    text: (screen.succeeded ? "✅  " : "❌  ") + screen.title
                    font.pixelSize: 16
                    color: screen.succeeded ? K.Palette.success : K.Palette.danger
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }

                Loader {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    active: screen.message !== ""
                    visible: active
                    sourceComponent: Text {
                        objectName: "ResultDetail"
                        text: screen.message
                        font.pixelSize: 13
                        color: K.Palette.text_secondary
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                    }
                }
            }
        }

        Button {
            objectName: "NewOperationButton"
            Layout.fillWidth: true
            text: "Nouvelle opération"
            highlighted: true
            onClicked: screen.new_operation_clicked()
        }
    }
}
