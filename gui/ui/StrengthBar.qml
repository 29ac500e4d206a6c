// A thin track whose fill grows from the middle with the strength score.
import QtQuick
import QtQuick.Layouts
import Kestrune as K

Rectangle {
    id: track
    objectName: "StrengthBar"
    // The fill follows the screen width, not the laid-out track, so both stay in step on resize.
    required property real screen_width
    required property int strength_score
    required property bool score_ok

    implicitHeight: 6
    Layout.minimumHeight: 6
    Layout.maximumHeight: 6
    Layout.preferredHeight: 6
    radius: 3
    color: K.Palette.border

    Rectangle {
        objectName: "StrengthFill"
        readonly property real fill_width: (track.screen_width - 104) * (track.strength_score * 0.25)
        y: 0
        width: fill_width
        height: 6
        x: (track.width - fill_width) / 2
        radius: 3
        color: track.score_ok ? K.Palette.success : K.Palette.danger
    }
}
