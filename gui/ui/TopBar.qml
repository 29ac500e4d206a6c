// The strip above every screen: the title, the theme toggle and the information button. It owns
// no state: both buttons report to the window, which owns the palette. Both buttons take the
// keyboard focus and are pressed by Space or Enter.
import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Kestrune as K

Rectangle {
    id: bar

    signal info_clicked
    signal theme_toggled

    // The half disc of the theme icon: the right half in the dark scheme, the left in the light.
    readonly property string theme_icon: K.Palette.dark_scheme ? "M 12 3 A 9 9 0 0 1 12 21 Z"
                                                             : "M 12 3 A 9 9 0 0 0 12 21 Z"
    readonly property int padding: 16
    readonly property int button_size: 32
    readonly property int button_spacing: 8
    readonly property int group_width: 2 * button_size + button_spacing

    Layout.minimumWidth: 2 * padding + title.implicitWidth + 12 + group_width
    implicitHeight: 56
    color: K.Palette.card_background

    Text {
        id: title
        objectName: "TopBarTitle"
        x: bar.padding
        y: bar.padding
        width: Math.max(implicitWidth, bar.width - 2 * bar.padding - 12 - bar.group_width)
        height: 24
        text: "Chiffrement de fichiers"
        font.pixelSize: 16
        font.weight: 600
        color: K.Palette.text_primary
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Rectangle {
        id: theme_toggle
        objectName: "ThemeToggle"
        x: bar.width - bar.padding - bar.group_width
        y: bar.padding
        width: bar.button_size
        height: bar.button_size
        radius: 16
        color: theme_area.containsMouse ? K.Palette.card_background : "transparent"

        Shape {
            id: theme_shape
            objectName: "ThemeIcon"
            x: 6
            y: 6
            width: 24
            height: 24
            scale: 20 / 24
            transformOrigin: Item.TopLeft
            antialiasing: true

            ShapePath {
                strokeColor: K.Palette.text_primary
                strokeWidth: 2
                fillColor: "transparent"
                PathSvg { path: "M 12 3 A 9 9 0 1 1 12 21 A 9 9 0 1 1 12 3 Z" }
            }
            ShapePath {
                objectName: "ThemeHalfDisc"
                strokeColor: "transparent"
                strokeWidth: 0
                fillColor: K.Palette.text_primary
                PathSvg { path: bar.theme_icon }
            }
        }

        ClickArea {
            id: theme_area
            objectName: "ThemeToggleArea"
            accessible_name: "Thème clair ou sombre"
            hover_enabled: true
            onClicked: bar.theme_toggled()
        }
    }

    Rectangle {
        id: info_button
        objectName: "InfoButton"
        x: theme_toggle.x + bar.button_size + bar.button_spacing
        y: bar.padding
        width: bar.button_size
        height: bar.button_size
        radius: 16
        color: info_area.containsMouse ? K.Palette.card_background : "transparent"

        Rectangle {
            x: 6
            y: 6
            width: 20
            height: 20
            radius: 10
            color: K.Palette.text_primary

            Text {
                anchors.centerIn: parent
                text: "i"
                font.pixelSize: 14
                font.weight: 800
                color: K.Palette.window_background
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        ClickArea {
            id: info_area
            objectName: "InfoButtonArea"
            accessible_name: "Informations"
            hover_enabled: true
            onClicked: bar.info_clicked()
        }
    }

    Rectangle {
        objectName: "TopBarLine"
        y: 55
        width: bar.width
        height: 1
        color: K.Palette.border
    }
}
