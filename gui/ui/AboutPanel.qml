import QtQuick
import Kestrune as K

// Qt has no about panel of its own for Qt Quick: this one shows the toolkit's
// name and run-time version, beside its logo when one is installed. Fixed
// colours, as it is the toolkit's panel and not a themed element.
Item {
    id: panel

    objectName: "AboutPanel"

    Row {
        anchors.centerIn: parent
        spacing: 10

        Image {
            id: logo

            objectName: "AboutPanelLogo"
            anchors.verticalCenter: parent.verticalCenter
            visible: K.ToolkitInfo.logo_source !== ""
            source: K.ToolkitInfo.logo_source
            height: visible ? Math.min(implicitHeight, 64) : 0
            width: visible ? height * implicitWidth / Math.max(implicitHeight, 1) : 0
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
        }

        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Text {
                objectName: "AboutPanelName"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: K.ToolkitInfo.name
                font.pixelSize: 18
                textFormat: Text.PlainText
                font.weight: 600
                color: K.Palette.about_name
            }

            Text {
                objectName: "AboutPanelVersion"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: "version " + K.ToolkitInfo.version
                font.pixelSize: 11
                textFormat: Text.PlainText
                color: K.Palette.about_version
            }
        }
    }
}
