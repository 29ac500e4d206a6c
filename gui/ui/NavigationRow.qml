import QtQuick
import QtQuick.Layouts

// The browsers' navigation row: the go-up button, then the breadcrumb strip taking the rest.
RowLayout {
    id: nav

    required property QtObject segments

    signal go_up_clicked
    signal segment_clicked(string path)

    spacing: 8
    Layout.minimumHeight: 28
    Layout.preferredHeight: 28
    Layout.maximumHeight: 28

    GoUpButton {
        objectName: "GoUpButton"
        Layout.minimumWidth: 32
        Layout.preferredWidth: 32
        Layout.maximumWidth: 32
        Layout.fillHeight: true
        onClicked: nav.go_up_clicked()
    }

    BreadcrumbBar {
        objectName: "BreadcrumbBar"
        segments: nav.segments
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumWidth: 0
        onSegment_clicked: path => nav.segment_clicked(path)
    }
}
