// Placeholder for the destination panel: only the interface its slot binds to.
import QtQuick

Item {
    property QtObject breadcrumbs: null
    property QtObject entries: null
    property string error: ""
    property string file_name: ""
    property bool encrypt_mode: true
    property string path: ""

    signal breadcrumb_clicked(string path)
    signal go_up_clicked
    signal path_submitted(string text)
    signal row_clicked(int row)
    signal row_double_clicked(int row)
    signal file_name_edited(string text)
    signal cancel_clicked
    signal confirm_clicked
}
