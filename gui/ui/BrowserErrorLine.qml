import QtQuick
import Kestrune as K

// One line telling why the last browsing action failed. The panel creates it only while
// its error text is not empty, so an absent line leaves no gap in the column.
Text {
    id: line
    objectName: "BrowserErrorLine"

    required property string error

    text: error
    font.pixelSize: 12
    color: K.Palette.danger
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignTop
    wrapMode: Text.NoWrap
    elide: Text.ElideNone
    textFormat: Text.PlainText

    Accessible.role: Accessible.StaticText
    Accessible.name: error
}
