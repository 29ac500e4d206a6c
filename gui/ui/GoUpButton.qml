import QtQuick
import Kestrune as K

// The browsers' go-up button: a plain card with "↑"; no hover or pressed look. It takes the
// keyboard focus like a push button.
Rectangle {
    id: button

    readonly property string go_up_glyph: "↑"

    signal clicked

    implicitWidth: 32
    implicitHeight: 28
    color: K.Palette.card_background
    border.width: 1
    border.color: K.Palette.border
    radius: 6

    Text {
        x: Math.round((button.width - width) / 2)
        y: Math.round((button.height - height) / 2)
        text: button.go_up_glyph
        color: K.Palette.text_primary
        textFormat: Text.PlainText

        Accessible.role: Accessible.StaticText
        Accessible.name: button.go_up_glyph
    }

    ClickArea {
        objectName: "GoUpArea"
        accessible_name: "Dossier parent"
        onClicked: button.clicked()
    }
}
