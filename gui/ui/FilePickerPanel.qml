// Placeholder for the file picker: only the interface its slot binds to.
import QtQuick

Item {
    property QtObject breadcrumbs: null
    property QtObject entries: null
    property string error: ""
    property string path: ""
    property int selected_count: 0

    signal breadcrumb_clicked(string path)
    signal cancel_clicked
    signal go_up_clicked
    signal path_submitted(string text)
    signal row_double_clicked(int row)
    signal row_pointer(int row, bool control, bool shift)
    signal validate_clicked
}
