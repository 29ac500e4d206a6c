import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune as K

// Where the result goes: a folder browsed like in the file picker, and a name. It shows what
// the bridge publishes and reports every action through its signals.
Rectangle {
    id: panel

    property var breadcrumbs: null
    property var entries: null
    property string error: ""
    // Re-written values must reach the fields even when unchanged, hence `var`.
    property var file_name: ""
    property bool encrypt_mode: true
    property var path: ""

    signal breadcrumb_clicked(string path)
    signal cancel_clicked
    signal confirm_clicked
    signal file_name_edited(string text)
    signal go_up_clicked
    signal path_submitted(string text)
    signal row_clicked(int row)
    signal row_double_clicked(int row)

    color: K.Palette.window_background
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    // Every cell but the list has a fixed height, so the column's preferred height is its
    // minimum; the list may shrink to nothing. The buttons may shrink to 32 px each.
    Layout.minimumWidth: Math.max(title.implicitWidth, 32 + 8, 160,
                                  error_line.item ? error_line.item.implicitWidth : 0,
                                  name_label.implicitWidth, 160 + 12 + 32 + 12 + 32) + 64
    Layout.minimumHeight: column.implicitHeight + 64

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 32
        spacing: 12

        Text {
            id: title
            objectName: "Title"

            text: panel.encrypt_mode ? "Enregistrer l'archive chiffrée"
                                     : "Choisir le dossier de destination"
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
            id: error_line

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
                rows_height: (panel.entries ? panel.entries.count : 0) * 32  // DestinationRow's height

                ListView {
                    objectName: "List"
                    model: panel.entries
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    Accessible.role: Accessible.List

                    // Connected straight to the panel's signals, as in the file picker: a
                    // report still arrives from a row whose listing was just replaced.
                    delegate: DestinationRow {
                        Component.onCompleted: {
                            row_clicked.connect(panel.row_clicked);
                            row_double_clicked.connect(panel.row_double_clicked);
                        }
                    }
                }
            }
        }

        Text {
            id: name_label
            objectName: "NameLabel"

            text: panel.encrypt_mode ? "Nom du fichier" : "Nom du dossier"
            font.pixelSize: 12
            color: K.Palette.text_secondary
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.minimumWidth: implicitWidth
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            Layout.fillHeight: false

            // Edits go to the bridge only; Enter does nothing.
            TextField {
                objectName: "NameField"
                text: panel.file_name
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumWidth: 160
                Layout.minimumHeight: 32
                Layout.preferredWidth: 160
                onTextEdited: panel.file_name_edited(text)
            }

            Button {
                objectName: "CancelButton"
                text: "Annuler"
                Layout.fillHeight: true
                Layout.minimumWidth: 32
                Layout.minimumHeight: 32
                onClicked: panel.cancel_clicked()
            }

            Button {
                objectName: "SaveButton"
                text: "Enregistrer"
                highlighted: true
                enabled: panel.file_name !== ""
                Layout.fillHeight: true
                Layout.minimumWidth: 32
                Layout.minimumHeight: 32
                onClicked: panel.confirm_clicked()
            }
        }
    }
}
