// Placeholder for the progress screen: only the interface its slot binds to.
import QtQuick

Item {
    property string title: ""
    property string text: ""
    property int percent: 0

    signal cancel_clicked
}
