// The start screen: the question, the two mode cards, the selection when there is one, and the
// drop zone with the button that opens the file picker. It decides nothing: every action is one
// of its signals, which the root's slot turns into steps.
import QtQuick
import QtQuick.Layouts
import Kestrune as K

Rectangle {
    id: screen

    required property QtObject items

    signal browse_clicked
    signal decrypt_clicked
    signal encrypt_clicked
    signal remove_item(int index)

    // Every model of the bridge has `count`; qmllint 6.4 knows them only as QtObject.
    readonly property bool has_selection: items !== null && items.count > 0 // qmllint disable type
    readonly property int padding: 32

    // The column never stretches its children, so its minimum and preferred heights are equal.
    Layout.minimumHeight: column.implicitHeight + 2 * padding
    Layout.preferredHeight: column.implicitHeight + 2 * padding
    Layout.minimumWidth: 2 * padding + Math.max(
        title.implicitWidth, mode_row.minimum_width,
        selection_slot.item ? (selection_slot.item as SelectionPanel).minimum_width : 0,
        drop_zone.minimum_width)
    color: K.Palette.window_background
    // The keyboard starts on the one control of the screen.
    Component.onCompleted: browse_button.forceActiveFocus()

    ColumnLayout {
        id: column
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: screen.padding
        spacing: 24

        Text {
            id: title
            Layout.fillWidth: true
            text: "Que souhaitez-vous faire ?"
            font.pixelSize: 20
            font.weight: 600
            color: K.Palette.text_primary
            horizontalAlignment: Text.AlignLeft
            textFormat: Text.PlainText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item {
            id: mode_row
            objectName: "ModeRow"
            readonly property int spacing: 16
            readonly property real spare: Math.max(0, width - spacing - encrypt_card.natural_width
                                                   - decrypt_card.natural_width)
            readonly property real minimum_width: encrypt_card.natural_width + spacing
                                                  + decrypt_card.natural_width
            Layout.fillWidth: true
            Layout.preferredHeight: 96
            Layout.minimumHeight: 96
            Layout.maximumHeight: 96
            Layout.minimumWidth: minimum_width

            ModeCard {
                id: encrypt_card
                objectName: "EncryptCard"
                width: natural_width + mode_row.spare / 2
                height: mode_row.height
                heading: "🔒  Chiffrer"
                detail: "Protéger des fichiers ou dossiers"
                action_name: "Chiffrer"
                onClicked: screen.encrypt_clicked()
            }
            ModeCard {
                id: decrypt_card
                objectName: "DecryptCard"
                x: encrypt_card.width + mode_row.spacing
                width: natural_width + mode_row.spare / 2
                height: mode_row.height
                heading: "🔓  Déchiffrer"
                detail: "Restituer une archive .enc"
                action_name: "Déchiffrer"
                onClicked: screen.decrypt_clicked()
            }
        }

        // The linter resolves the ids read inside a Loader's component only in a bound
        // file, and Qt 6.4's Loader cannot create a bound component.
        // qmllint disable unqualified
        Loader {
            id: selection_slot
            objectName: "SelectionSlot"
            active: screen.has_selection
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: 150
            Layout.minimumHeight: 150
            Layout.maximumHeight: 150
            sourceComponent: SelectionPanel {
                items: screen.items
                onRemove_item: index => screen.remove_item(index)
            }
        }
        // qmllint enable unqualified

        Rectangle {
            id: drop_zone
            objectName: "DropZone"
            readonly property real minimum_width: Math.max(arrow.implicitWidth, hint.implicitWidth,
                                                           or_text.implicitWidth, 160)
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: drop_column.implicitHeight
            Layout.minimumHeight: drop_column.implicitHeight
            color: K.Palette.card_background
            border.width: 2
            border.color: K.Palette.border
            radius: 10

            ColumnLayout {
                id: drop_column
                anchors.fill: parent
                spacing: 12

                Text {
                    id: arrow
                    Layout.fillWidth: true
                    text: "⬇"
                    font.pixelSize: 28
                    color: K.Palette.text_secondary
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: hint
                    Layout.fillWidth: true
                    text: "Glissez vos fichiers ou dossiers ici"
                    font.pixelSize: 14
                    color: K.Palette.text_primary
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: or_text
                    Layout.fillWidth: true
                    text: "ou"
                    font.pixelSize: 12
                    color: K.Palette.text_secondary
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                PushButton {
                    id: browse_button
                    objectName: "BrowseButton"
                    Layout.preferredWidth: 160
                    Layout.minimumWidth: 160
                    Layout.maximumWidth: 160
                    Layout.alignment: Qt.AlignLeft
                    text: "Parcourir…"
                    onClicked: screen.browse_clicked()
                }
            }
        }
    }

    component ModeCard: Rectangle {
        id: card

        required property string heading
        required property string detail
        required property string action_name
        // The texts keep clear of the border and the focus mark on both sides.
        readonly property int text_margin: 12
        readonly property real natural_width: Math.ceil(Math.max(heading_text.implicitWidth,
                                                                 detail_text.implicitWidth))
                                              + 2 * text_margin

        signal clicked

        color: K.Palette.card_background
        border.width: 1
        border.color: K.Palette.border
        radius: 10

        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: card.text_margin
            anchors.rightMargin: card.text_margin
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0

            Text {
                id: heading_text
                Layout.fillWidth: true
                text: card.heading
                font.pixelSize: 16
                font.weight: 600
                color: K.Palette.text_primary
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                id: detail_text
                Layout.fillWidth: true
                text: card.detail
                font.pixelSize: 12
                color: K.Palette.text_secondary
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        ClickArea {
            objectName: card.objectName + "Area"
            accessible_name: card.action_name
            accessible_description: card.detail
            onClicked: card.clicked()
        }
    }
}
