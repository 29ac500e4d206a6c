// The outcome of the last operation and the way back to the start screen.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune as K

Rectangle {
    id: screen
    objectName: "ResultScreen"

    required property bool succeeded
    required property string title
    required property string message

    signal new_operation_clicked()

    color: K.Palette.window_background
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumHeight: implicitHeight
    Component.onCompleted: new_operation_button.forceActiveFocus()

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

            // The heading over the message, centred in the card while the message fits. A
            // longer message scrolls below the heading, clipped to the card, with its scroll bar
            // in the card's right padding, so that nothing runs over the card's edges.
            Column {
                id: card_content
                x: 24
                width: card.width - 48
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10

                Text {
                    id: heading
                    objectName: "ResultHeading"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    width: parent.width
                    text: (screen.succeeded ? "✅  " : "❌  ") + screen.title
                    font.pixelSize: 16
                    color: screen.succeeded ? K.Palette.success : K.Palette.danger
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    textFormat: Text.PlainText
                }

                Flickable {
                    id: detail_view
                    objectName: "ResultDetailView"
                    visible: screen.message !== ""
                    width: parent.width
                    // The message's own height, up to what the heading leaves of the card.
                    height: Math.min(contentHeight, Math.max(0, card.height - 48 - heading.height
                                                                 - card_content.spacing))
                    contentWidth: width
                    contentHeight: detail_slot.height
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds

                    ScrollBar.vertical: ScrollBar {
                        parent: card
                        x: card.width - 24 + (24 - width) / 2
                        y: card_content.y + detail_view.y
                        height: detail_view.height
                        policy: detail_view.contentHeight > detail_view.height ? ScrollBar.AlwaysOn
                                                                               : ScrollBar.AlwaysOff
                    }

                    // The linter resolves the ids read inside a Loader's component only in a bound
                    // file, and Qt 6.4's Loader cannot create a bound component.
                    // qmllint disable unqualified
                    Loader {
                        id: detail_slot
                        width: detail_view.width
                        active: screen.message !== ""
                        sourceComponent: Text {
                            objectName: "ResultDetail"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            text: screen.message
                            font.pixelSize: 13
                            color: K.Palette.text_secondary
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.WordWrap
                            textFormat: Text.PlainText
                        }
                    }
                    // qmllint enable unqualified
                }
            }
        }

        PushButton {
            id: new_operation_button
            objectName: "NewOperationButton"
            Layout.fillWidth: true
            text: "Nouvelle opération"
            highlighted: true
            // The button has the focus when the screen opens: a screen reader then says the
            // outcome with it.
            Accessible.description: heading.text + (screen.message !== "" ? "\n" + screen.message
                                                                           : "")
            onClicked: screen.new_operation_clicked()
        }
    }
}
