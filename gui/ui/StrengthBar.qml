// A thin track whose fill grows from the middle with the strength score.
// QtQuick 2.15: later versions bring a Palette type of their own that would hide ours.
import QtQuick 2.15
import QtQuick.Layouts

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
    color: Palette.border

    Rectangle {
        objectName: "StrengthFill"
        readonly property real fill_width: (track.screen_width - 104) * (track.strength_score * 0.25)
        y: 0
        width: fill_width
        height: 6
        x: (track.width - fill_width) / 2
        radius: 3
        color: track.score_ok ? Palette.success : Palette.danger
    }
}
