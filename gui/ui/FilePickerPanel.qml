import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune as K

// The application's own file browser for choosing what to protect. It shows what the bridge
// publishes and reports every action through its signals; it decides nothing itself.
Rectangle {
    id: panel

    property var breadcrumbs: null
    property var entries: null
    property string error: ""
    // Re-written values must reach the field even when unchanged, hence `var`.
    property var path: ""
    property int selected_count: 0

    signal breadcrumb_clicked(string path)
    signal cancel_clicked
    signal go_up_clicked
    signal path_submitted(string text)
    signal row_double_clicked(int row)
    signal row_pointer(int row, bool control, bool shift)
    signal validate_clicked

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
            objectName: "Title"
            text: "Sélectionner des fichiers ou dossiers"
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
                objectName: "PathField"
                text: panel.path
                placeholderText: "Saisir un chemin…"
                Layout.fillWidth: true
                Layout.preferredWidth: 160
                Layout.minimumWidth: 160
                Layout.minimumHeight: 32
                onAccepted: panel.path_submitted(text)
            }
        }

        Loader {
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
                rows_height: (panel.entries ? panel.entries.count : 0) * 32  // PickerRow's height

                ListView {
                    objectName: "List"
                    id: list

                    model: panel.entries
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    Accessible.role: Accessible.List

                    // Connected straight to the panel's signals: when a double click has
                    // replaced the listing, the row's second report still reaches the panel.
                    delegate: PickerRow {
                        Component.onCompleted: {
                            row_pointer.connect(panel.row_pointer);
                            row_double_clicked.connect(panel.row_double_clicked);
                        }
                    }
                }
            }
        }

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            Layout.fillHeight: false

            Text {
                objectName: "CountText"
                text: panel.selected_count + " élément(s) sélectionné(s)"
                font.pixelSize: 12
                color: K.Palette.text_secondary
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: implicitWidth
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            RowLayout {
                spacing: 12
                Layout.fillWidth: false
                Layout.fillHeight: true

                Button {
                    objectName: "CancelButton"
                    text: "Annuler"
                    Layout.fillHeight: true
                    Layout.minimumWidth: implicitWidth
                    onClicked: panel.cancel_clicked()
                }

                Button {
                    objectName: "ValidateButton"
                    text: "Valider la sélection"
                    highlighted: true
                    enabled: panel.selected_count > 0
                    Layout.fillHeight: true
                    Layout.minimumWidth: implicitWidth
                    onClicked: panel.validate_clicked()
                }
            }
        }
    }
}
