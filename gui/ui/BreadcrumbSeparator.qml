// QtQuick 6 brings a Palette type of its own, which would hide the application's.
import QtQuick 2.15

// The "›" between two breadcrumbs; not clickable.
Text {
    objectName: "BreadcrumbSeparator"
    readonly property string separator_glyph: "›"

    text: separator_glyph
    color: Palette.text_secondary
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignVCenter
    textFormat: Text.PlainText

    Accessible.role: Accessible.StaticText
    Accessible.name: separator_glyph
}
