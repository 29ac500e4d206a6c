// Placeholder for the result screen: only the interface its slot binds to.
import QtQuick

Item {
    property bool succeeded: true
    property string title: ""
    property string message: ""

    signal new_operation_clicked
}
