import QtQuick
import Kestrune as K

// The application's licence: a fixed introduction, then the notice, in one
// area scrolled by dragging or the wheel, without scroll bars.
Item {
    id: view

    required property string app_licence_text

    objectName: "AppLicenceView"
    clip: true
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Flickable {
        id: area

        objectName: "AppLicenceArea"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight)
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column

            width: area.width
            rightPadding: 12
            spacing: 14

            Text {
                objectName: "AppLicenceIntroduction"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                width: column.width - 12
                text: "Kestrune est distribué sous la licence MIT reproduite ci-dessous. Chaque "
                      + "composant garde sa propre licence, listée sous « Licences »."
                font.pixelSize: 12
                textFormat: Text.PlainText
                color: K.Palette.text_secondary
                wrapMode: Text.WordWrap
            }

            Text {
                objectName: "AppLicenceNotice"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                width: column.width - 12
                text: view.app_licence_text
                font.pixelSize: 12
                textFormat: Text.PlainText
                color: K.Palette.text_primary
                wrapMode: Text.WordWrap
            }
        }
    }
}
