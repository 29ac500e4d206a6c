import QtQuick
import Kestrune as K

// The "›" between two breadcrumbs; not clickable.
Text {
    objectName: "BreadcrumbSeparator"
    readonly property string separator_glyph: "›"

    text: separator_glyph
    color: K.Palette.text_secondary
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignVCenter
    textFormat: Text.PlainText

    Accessible.role: Accessible.StaticText
    Accessible.name: separator_glyph
}
