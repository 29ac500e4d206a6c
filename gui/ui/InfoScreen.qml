import QtQuick
import QtQuick.Layouts
import Kestrune as K

// The information screen: engine version, toolkit card, and two tabs over the
// component licences and the application's own licence. The selected tab and
// whether the full texts are open live here, so they start afresh with every
// creation of the screen.
Rectangle {
    id: screen

    required property string engine_version
    required property string app_licence_text
    required property QtObject library_licences
    required property QtObject licence_texts

    property int info_tab: 0
    property bool licence_texts_open: false

    signal back_clicked()

    color: K.Palette.window_background
    implicitWidth: column.implicitWidth + 64
    implicitHeight: column.implicitHeight + 64
    Layout.minimumWidth: column.Layout.minimumWidth + 64
    Layout.minimumHeight: column.Layout.minimumHeight + 64
    Component.onCompleted: backButton.forceActiveFocus()

    ColumnLayout {
        id: column

        anchors.fill: parent
        anchors.margins: 32
        spacing: 16

        RowLayout {
            id: header

            objectName: "InfoHeader"
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 0

            Text {
                id: title

                objectName: "InfoTitle"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.fillHeight: true
                text: "Informations"
                font.pixelSize: 20
                textFormat: Text.PlainText
                font.weight: 600
                color: K.Palette.text_primary
                verticalAlignment: Text.AlignVCenter
            }

            Item {
                Layout.fillWidth: true
            }

            PushButton {
                id: backButton

                objectName: "InfoBackButton"
                Layout.fillHeight: true
                text: "Retour"
                onClicked: screen.back_clicked()
            }
        }

        // The linter resolves the ids read inside a Loader's component only in a bound
        // file, and Qt 6.4's Loader cannot create a bound component.
        // qmllint disable unqualified
        Loader {
            objectName: "EngineVersionLineSlot"
            Layout.fillWidth: true
            active: screen.engine_version !== ""
            visible: active
            sourceComponent: EngineVersionLine {
                version: screen.engine_version
            }
        }
        // qmllint enable unqualified

        Item {
            id: aboutRow

            Layout.fillWidth: true
            Layout.preferredHeight: 96
            Layout.minimumHeight: 96
            Layout.maximumHeight: 96
            implicitWidth: aboutCard.width

            AboutCard {
                id: aboutCard
            }
        }

        // The tabs share the width left over beyond their labels equally, so the
        // one with the longer label stays the wider one.
        Item {
            id: tabRow

            readonly property real extra_width: width - licencesTab.natural_width
                                                - appLicenceTab.natural_width - 8

            objectName: "InfoTabRow"
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            Layout.minimumHeight: 32
            Layout.maximumHeight: 32
            implicitWidth: licencesTab.natural_width + appLicenceTab.natural_width + 8

            InfoTab {
                id: licencesTab

                objectName: "LicencesTab"
                x: 0
                width: natural_width + tabRow.extra_width / 2
                height: tabRow.height
                label: "Licences"
                selected: screen.info_tab === 0
                onClicked: screen.info_tab = 0
            }

            InfoTab {
                id: appLicenceTab

                objectName: "AppLicenceTab"
                x: licencesTab.width + 8
                width: natural_width + tabRow.extra_width / 2
                height: tabRow.height
                label: "Licence de l'application"
                selected: screen.info_tab === 1
                onClicked: screen.info_tab = 1
            }
        }

        // The linter resolves the ids read inside a Loader's component only in a bound
        // file, and Qt 6.4's Loader cannot create a bound component.
        // qmllint disable unqualified
        Loader {
            objectName: "LicenceListViewSlot"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: item ? (item as LicenceListView).minimum_height : 0
            active: screen.info_tab === 0 && !screen.licence_texts_open
            visible: active
            sourceComponent: LicenceListView {
                library_licences: screen.library_licences
                onFull_texts_clicked: screen.licence_texts_open = true
            }
        }

        Loader {
            objectName: "LicenceTextsViewSlot"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: item ? (item as LicenceTextsView).minimum_height : 0
            active: screen.info_tab === 0 && screen.licence_texts_open
            visible: active
            sourceComponent: LicenceTextsView {
                licence_texts: screen.licence_texts
                onBack_to_list_clicked: screen.licence_texts_open = false
            }
        }

        Loader {
            objectName: "AppLicenceViewSlot"
            Layout.fillWidth: true
            Layout.fillHeight: true
            active: screen.info_tab === 1
            visible: active
            sourceComponent: AppLicenceView {
                app_licence_text: screen.app_licence_text
            }
        }
        // qmllint enable unqualified
    }
}
