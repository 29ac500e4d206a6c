import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune as K

// A folder browser: title, navigation row, path field, error line and the listing. It shows
// what the bridge publishes and reports every action through its signals; it decides nothing
// itself. The items a user of the panel declares follow the listing in the column.
Rectangle {
    id: panel

    required property string title
    required property QtObject breadcrumbs
    required property QtObject entries
    required property string error
    // Re-written values must reach the field even when unchanged: a `string` property drops an
    // unchanged write without notifying, a `var` one does not.
    required property var path
    // Rows that can be marked: a selection background, a size column and every release reported.
    property bool marks_rows: false
    // The width the column needs without the listing and the items that follow it.
    readonly property real header_minimum_width: Math.max(
        title_text.implicitWidth, 32 + 8, 160,
        error_line.item ? (error_line.item as Item).implicitWidth : 0)

    default property alias footer: column.data
    // What has the keyboard when the panel opens.
    property Item initial_focus: path_field

    Component.onCompleted: initial_focus.forceActiveFocus()

    signal breadcrumb_clicked(string path)
    signal cancel_clicked
    signal go_up_clicked
    signal path_submitted(string text)
    signal row_clicked(int row)
    signal row_double_clicked(int row)
    signal row_pointer(int row, bool control, bool shift)

    // Space on a row that can be marked marks it alone, or unmarks it when it is marked; with
    // Control it is added to or taken from the marks, with Shift the range to it is added, as
    // the pointer does. On any other row it is a click.
    function space_on_row(row: FolderRow, event: KeyEvent) {
        if (row === null || event.isAutoRepeat)
            return;
        const control = (event.modifiers & Qt.ControlModifier) !== 0;
        const shift = (event.modifiers & Qt.ShiftModifier) !== 0;
        if (!marks_rows) {
            row_clicked(row.index);
            return;
        }
        if (!control && !shift && row.selected) {
            row_pointer(row.index, true, false);
            return;
        }
        row_pointer(row.index, control, shift);
    }

    // Enter on a row is a double click without the clicks: it opens a folder.
    function open_row(row: FolderRow, event: KeyEvent) {
        if (row === null || event.isAutoRepeat)
            return;
        row_double_clicked(row.index);
    }

    color: K.Palette.window_background
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    // Every cell but the list has a fixed height and its preferred width is its minimum, so the
    // column's preferred size is its minimum; the list may shrink to nothing.
    Layout.minimumWidth: column.implicitWidth + 64
    Layout.minimumHeight: column.implicitHeight + 64

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 32
        spacing: 12

        Text {
            id: title_text
            objectName: "Title"

            text: panel.title
            font.pixelSize: 20
            font.weight: 600
            color: K.Palette.text_primary
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.minimumWidth: implicitWidth
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        NavigationRow {
            segments: panel.breadcrumbs
            Layout.fillWidth: true
            onGo_up_clicked: panel.go_up_clicked()
            onSegment_clicked: path => panel.breadcrumb_clicked(path)
        }

        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            TextField {
                id: path_field
                objectName: "PathField"
                text: panel.path
                placeholderText: "Saisir un chemin…"
                Accessible.name: "Chemin"
                Layout.fillWidth: true
                Layout.preferredWidth: 160
                Layout.minimumWidth: 160
                Layout.minimumHeight: 32
                onAccepted: panel.path_submitted(text)

                FocusRing {}
            }
        }

        // The linter resolves the ids read inside a Loader's component only in a bound
        // file, and Qt 6.4's Loader cannot create a bound component.
        // qmllint disable unqualified
        Loader {
            id: error_line
            objectName: "ErrorSlot"

            active: panel.error !== ""
            visible: active
            Layout.fillWidth: true
            Layout.minimumWidth: implicitWidth
            sourceComponent: BrowserErrorLine {
                error: panel.error
            }
        }

        ListFrame {
            objectName: "ListFrame"
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListScrollView {
                anchors.fill: parent
                // FolderRow's height. Every model of the bridge has `count`; qmllint 6.4 knows
                // them only as QtObject.
                rows_height: (panel.entries ? panel.entries.count : 0) * 32 // qmllint disable type

                ListView {
                    id: list
                    objectName: "List"

                    model: panel.entries
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    activeFocusOnTab: true
                    keyNavigationEnabled: true
                    Accessible.role: Accessible.List
                    // A new listing starts with its first row current, for the keyboard; the
                    // current row is always in view.
                    onCountChanged: first_row_current()
                    onCurrentIndexChanged: {
                        first_row_current();
                        if (currentIndex >= 0)
                            positionViewAtIndex(currentIndex, ListView.Contain);
                    }

                    function first_row_current() {
                        if (currentIndex < 0 && count > 0)
                            currentIndex = 0;
                    }

                    // The keyboard acts on the current row through the signals the pointer
                    // uses: Space marks it (or takes its name), Enter opens it, Backspace goes
                    // up. The bridge decides, as for a click.
                    Keys.onSpacePressed: event => panel.space_on_row(list.currentItem as FolderRow,
                                                                     event)
                    Keys.onReturnPressed: event => panel.open_row(list.currentItem as FolderRow,
                                                                  event)
                    Keys.onEnterPressed: event => panel.open_row(list.currentItem as FolderRow,
                                                                 event)
                    Keys.onPressed: event => {
                        if (event.key === Qt.Key_Backspace && !event.isAutoRepeat) {
                            event.accepted = true;
                            panel.go_up_clicked();
                        }
                    }

                    // Connected straight to the panel's signals: when a double click has
                    // replaced the listing, the row's last report still reaches the panel.
                    delegate: FolderRow {
                        marks_rows: panel.marks_rows
                        Component.onCompleted: {
                            row_pointer.connect(panel.row_pointer);
                            row_clicked.connect(panel.row_clicked);
                            row_double_clicked.connect(panel.row_double_clicked);
                        }
                    }
                }
            }
        }
        // qmllint enable unqualified
    }
}
