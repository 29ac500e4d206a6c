// The strip above every screen: the title, the theme toggle and the information button.
import QtQuick

Rectangle {
    signal info_clicked

    color: Palette.card_background
}
