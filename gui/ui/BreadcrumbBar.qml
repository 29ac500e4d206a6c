pragma ComponentBehavior: Bound
import QtQuick

// The breadcrumb strip: a row of buttons, 4 px apart, that scrolls sideways without a scroll
// bar. A row narrower than the strip is widened to fill it, the surplus shared equally among
// the buttons; a wider one keeps natural widths and runs past the right edge. Only the keyboard
// moves the scroll position, to show the label it reaches: a new instance starts at the left end.
Flickable {
    id: strip

    // A list model of BreadcrumbSegment rows (roles `label` and `path`).
    required property QtObject segments

    signal segment_clicked(string path)

    readonly property int segment_count: buttons.count
    readonly property real row_min_width: {
        let sum = 0;
        for (let i = 0; i < buttons.count; ++i) {
            const b = buttons.itemAt(i);
            if (b)
                sum += b.min_width;
        }
        return sum + 4 * Math.max(0, buttons.count - 1);
    }
    readonly property real row_min_height: {
        let h = 0;
        for (let i = 0; i < buttons.count; ++i) {
            const b = buttons.itemAt(i);
            if (b)
                h = Math.max(h, b.min_height);
        }
        return h;
    }
    readonly property real share: buttons.count > 0
        ? Math.max(0, width - row_min_width) / buttons.count : 0

    // Scrolls the strip just enough to show the span from `from`, `span` wide: a label that the
    // keyboard reaches is in view.
    function show(from: real, span: real) {
        if (from < contentX)
            contentX = from;
        else if (from + span > contentX + width)
            contentX = Math.min(from + span - width, contentWidth - width);
    }

    implicitWidth: 0
    implicitHeight: 28
    clip: true
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    contentWidth: Math.max(width, row_min_width)
    contentHeight: Math.max(row_min_height, 28)

    Row {
        id: row

        height: strip.contentHeight
        spacing: 4

        Repeater {
            id: buttons

            model: strip.segments

            delegate: BreadcrumbButton {
                id: crumb
                count: buttons.count
                share: strip.share
                height: row.height
                onClicked: path => strip.segment_clicked(path)
                onHas_focusChanged: {
                    if (has_focus)
                        strip.show(crumb.x, crumb.width);
                }
            }
        }
    }
}
