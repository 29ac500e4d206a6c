// Placeholder for the information screen: only the interface its slot binds to.
import QtQuick

Item {
    property string engine_version: ""
    property string app_licence_text: ""
    property QtObject licence_texts: null
    property QtObject library_licences: null

    signal back_clicked
}
