import QtQuick
import QtQuick.Shapes
import Kestrune as K

// The card around a folder listing. Its content fills it edge to edge and is clipped to the
// rounded outline: the corners outside the outline are painted over in the colour behind the
// card, then the 1 px border is drawn on top.
Rectangle {
    id: frame

    default property alias content: holder.data
    // What lies behind the card, shown in the clipped-off corners.
    property color outside_color: K.Palette.window_background

    color: K.Palette.card_background
    radius: 10

    Item {
        id: holder

        anchors.fill: parent
        clip: true
    }

    Shape {
        id: corners

        anchors.fill: parent
        z: 1

        ShapePath {
            strokeWidth: -1
            fillColor: frame.outside_color
            fillRule: ShapePath.OddEvenFill

            // The whole card, then its rounded outline: odd-even leaves only the corners.
            startX: 0
            startY: 0
            PathLine { x: corners.width; y: 0 }
            PathLine { x: corners.width; y: corners.height }
            PathLine { x: 0; y: corners.height }
            PathLine { x: 0; y: 0 }
            PathMove { x: frame.radius; y: 0 }
            PathLine { x: corners.width - frame.radius; y: 0 }
            PathArc { x: corners.width; y: frame.radius; radiusX: frame.radius; radiusY: frame.radius }
            PathLine { x: corners.width; y: corners.height - frame.radius }
            PathArc {
                x: corners.width - frame.radius
                y: corners.height
                radiusX: frame.radius
                radiusY: frame.radius
            }
            PathLine { x: frame.radius; y: corners.height }
            PathArc { x: 0; y: corners.height - frame.radius; radiusX: frame.radius; radiusY: frame.radius }
            PathLine { x: 0; y: frame.radius }
            PathArc { x: frame.radius; y: 0; radiusX: frame.radius; radiusY: frame.radius }
        }
    }

    Rectangle {
        anchors.fill: parent
        z: 2
        color: "transparent"
        border.width: 1
        border.color: K.Palette.border
        radius: frame.radius
    }
}
