// Placeholder for the password screen: only the interface its slot binds to.
import QtQuick

Item {
    property bool encrypt_mode: true
    property bool can_continue: false
    property bool confirm_filled: false
    property bool passwords_match: false
    property bool length_ok: false
    property bool score_ok: false
    property int strength_score: 0
    property string strength_label: ""
    property string error: ""
    property string warning: ""

    signal password_edited(string text)
    signal confirm_edited(string text)
    signal back_clicked
    signal continue_clicked
}
