pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kestrune as K

// The application's own file browser for choosing what to protect, with marks on its rows and
// their count.
BrowsingPanel {
    id: panel

    required property int selected_count

    signal validate_clicked

    title: "Sélectionner des fichiers ou dossiers"
    marks_rows: true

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

            PushButton {
                objectName: "CancelButton"
                text: "Annuler"
                Layout.fillHeight: true
                Layout.minimumWidth: implicitWidth
                onClicked: panel.cancel_clicked()
            }

            PushButton {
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
