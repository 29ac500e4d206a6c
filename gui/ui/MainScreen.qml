// The start screen: the two mode cards, the selection and the drop zone.
import QtQuick

Rectangle {
    property QtObject items: null

    signal browse_clicked
    signal decrypt_clicked
    signal encrypt_clicked
    signal remove_item(int index)

    color: Palette.window_background
}
