import QtQuick
import Kestrune as K

// One paragraph; the 8 px below each row is the only gap between paragraphs.
Item {
    id: paragraph

    required property int index
    required property string text

    objectName: "LicenceParagraph"
    width: ListView.view ? ListView.view.width : implicitWidth
    height: paragraphText.height + 8
    implicitWidth: paragraphText.implicitWidth + 12

    Text {
        id: paragraphText

        objectName: "LicenceParagraphText"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        width: paragraph.width - 12
        text: paragraph.text
        font.pixelSize: 12
        textFormat: Text.PlainText
        color: K.Palette.text_secondary
        wrapMode: Text.WordWrap
    }
}
