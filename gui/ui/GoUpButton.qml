// QtQuick 6 brings a Palette type of its own, which would hide the application's.
import QtQuick 2.15

// The browsers' go-up button: a plain card with "↑"; no hover or pressed look, no focus.
Rectangle {
    id: button

    readonly property string go_up_glyph: "↑"

    signal clicked

    implicitWidth: 32
    implicitHeight: 28
    color: Palette.card_background
    border.width: 1
    border.color: Palette.border
    radius: 6

    Text {
        x: Math.round((button.width - width) / 2)
        y: Math.round((button.height - height) / 2)
        text: button.go_up_glyph
        color: Palette.text_primary
        textFormat: Text.PlainText

        Accessible.role: Accessible.StaticText
        Accessible.name: button.go_up_glyph
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onClicked: button.clicked()
    }
}
