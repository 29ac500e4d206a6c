import QtQuick
import Kestrune as K

// White in both schemes: it frames the toolkit's own panel, which does not
// follow the application's colours.
Rectangle {
    objectName: "AboutCard"
    width: 170
    height: 96
    color: K.Palette.about_background
    border.width: 1
    border.color: K.Palette.border
    radius: 10

    AboutPanel {
        x: 6
        y: 4
        width: 158
        height: 88
    }
}
