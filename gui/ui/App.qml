// The one window: the top bar over whichever screen current_screen (and picker_visible) selects,
// and the one place where the bridge and the screens share state. The bridge writes the
// properties and handles the signals; the screens read the properties through their slots and
// report through their own signals, which the slots turn into the writes and signals below.
//
// List properties hold shared list models published once by the bridge. Every model has a
// `count` property and rows whose role names are the record fields:
//   SelectedItem      path, name, size, is_dir
//   FileEntry         path, kind, name, size, is_dir, selected
//   BreadcrumbSegment path, label
//   LibraryLicense    licence, name
//   licence_texts     one role, `text`
import QtQuick
// Read below as the screens' `Layout` values, a use the linter of Qt 6.4 does not count.
import QtQuick.Layouts // qmllint disable unused-imports
import Kestrune as K

Window {
    id: root

    property int current_screen: K.ScreenId.Main
    property bool picker_visible: false
    property bool encrypt_mode: true

    property string app_licence_text: ""
    property string engine_version: ""
    property QtObject licence_texts: ListModel {}
    property QtObject library_licences: ListModel {}

    property QtObject selected_items: ListModel {}

    property QtObject picker_entries: ListModel {}
    property QtObject picker_breadcrumbs: ListModel {}
    property string picker_path: ""
    property string picker_error: ""
    property int picker_selected_count: 0

    property QtObject dest_entries: ListModel {}
    property QtObject dest_breadcrumbs: ListModel {}
    property string dest_path: ""
    property string dest_error: ""
    property string dest_file_name: ""
    property bool dest_name_exists: false

    property bool can_continue: false
    property bool confirm_filled: false
    property bool passwords_match: false
    property bool length_ok: false
    property bool score_ok: false
    property int strength_score: 0
    property string strength_label: ""
    property string password_error: ""
    property string password_warning: ""

    property string progress_text: ""
    property int progress_percent: 0

    property bool result_succeeded: true
    property string result_title: ""
    property string result_message: ""

    signal picker_open
    signal picker_navigate(string path)
    signal picker_go_up
    signal picker_path_submitted(string text)
    signal picker_row_pointer(int row, bool control, bool shift)
    signal picker_row_double_clicked(int row)
    signal picker_validate
    signal picker_cancel
    signal remove_selected_item(int index)
    signal dest_open
    signal dest_navigate(string path)
    signal dest_go_up
    signal dest_path_submitted(string text)
    signal dest_row_clicked(int row)
    signal dest_row_double_clicked(int row)
    signal dest_filename_edited(string text)
    signal dest_confirm
    signal password_edited(string text)
    signal confirm_edited(string text)
    signal start_encryption
    signal cancel_encryption
    signal mode_changed
    signal start_decryption

    // The screen instance that exists, if any; its size limits are the window's.
    readonly property Item shown_screen: (main_screen_slot.item || file_picker_slot.item
                                          || password_screen_slot.item || destination_slot.item
                                          || progress_screen_slot.item || result_screen_slot.item
                                          || info_screen_slot.item) as Item

    // The largest size a window may have.
    readonly property int max_window_extent: 16777215

    function limit(value: real): int {
        return isFinite(value) ? Math.min(Math.ceil(value), max_window_extent) : max_window_extent
    }

    title: "Chiffrement de fichiers"
    color: K.Palette.window_background
    width: 900
    height: 640
    minimumWidth: Math.ceil(Math.max(top_bar.Layout.minimumWidth,
                                     shown_screen ? shown_screen.Layout.minimumWidth : 0))
    minimumHeight: top_bar.height + (shown_screen ? Math.ceil(shown_screen.Layout.minimumHeight) : 0)
    maximumWidth: shown_screen ? limit(shown_screen.Layout.maximumWidth) : max_window_extent
    maximumHeight: shown_screen ? limit(top_bar.height + shown_screen.Layout.maximumHeight)
                                : max_window_extent

    TopBar {
        id: top_bar
        objectName: "TopBar"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: 56
        onInfo_clicked: root.current_screen = K.ScreenId.Info
        onTheme_toggled: K.Palette.dark_scheme = !K.Palette.dark_scheme
    }

    Item {
        id: screen_area
        objectName: "ScreenArea"
        anchors.top: top_bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        // The linter resolves the ids read inside a Loader's component only in a bound
        // file, and Qt 6.4's Loader cannot create a bound component.
        // qmllint disable unqualified
        Loader {
            id: main_screen_slot
            objectName: "MainScreenSlot"
            anchors.fill: parent
            active: root.current_screen === K.ScreenId.Main && !root.picker_visible
            sourceComponent: MainScreen {
                items: root.selected_items
                onBrowse_clicked: root.picker_visible = true
                onEncrypt_clicked: {
                    root.encrypt_mode = true
                    root.mode_changed()
                    root.current_screen = K.ScreenId.Password
                }
                onDecrypt_clicked: {
                    root.encrypt_mode = false
                    root.mode_changed()
                    root.current_screen = K.ScreenId.Password
                }
                onRemove_item: index => root.remove_selected_item(index)
            }
        }

        Loader {
            id: file_picker_slot
            objectName: "FilePickerSlot"
            anchors.fill: parent
            active: root.current_screen === K.ScreenId.Main && root.picker_visible
            // Every new picker, also one shown again on the way back from the information
            // screen, lists its folder anew: what an earlier one showed, its error included,
            // is gone.
            onLoaded: root.picker_open()
            sourceComponent: FilePickerPanel {
                breadcrumbs: root.picker_breadcrumbs
                entries: root.picker_entries
                error: root.picker_error
                path: root.picker_path
                selected_count: root.picker_selected_count
                onBreadcrumb_clicked: path => root.picker_navigate(path)
                onCancel_clicked: {
                    root.picker_visible = false
                    root.picker_cancel()
                }
                onGo_up_clicked: root.picker_go_up()
                onPath_submitted: text => root.picker_path_submitted(text)
                onRow_double_clicked: row => root.picker_row_double_clicked(row)
                onRow_pointer: (row, control, shift) => root.picker_row_pointer(row, control, shift)
                onValidate_clicked: {
                    root.picker_validate()
                    root.picker_visible = false
                }
            }
        }

        Loader {
            id: password_screen_slot
            objectName: "PasswordScreenSlot"
            anchors.fill: parent
            active: root.current_screen === K.ScreenId.Password
            // A new screen's fields are empty; the bridge's entries and what it shows from them
            // must say so, whatever was typed on an earlier screen.
            onLoaded: {
                root.password_edited("")
                root.confirm_edited("")
            }
            sourceComponent: PasswordScreen {
                encrypt_mode: root.encrypt_mode
                can_continue: root.can_continue
                confirm_filled: root.confirm_filled
                passwords_match: root.passwords_match
                length_ok: root.length_ok
                score_ok: root.score_ok
                strength_score: root.strength_score
                strength_label: root.strength_label
                error: root.password_error
                warning: root.password_warning
                onPassword_edited: text => root.password_edited(text)
                onConfirm_edited: text => root.confirm_edited(text)
                onBack_clicked: root.current_screen = K.ScreenId.Main
                onContinue_clicked: {
                    root.current_screen = K.ScreenId.Destination
                    root.dest_open()
                }
            }
        }

        Loader {
            id: destination_slot
            objectName: "DestinationSlot"
            anchors.fill: parent
            active: root.current_screen === K.ScreenId.Destination
            sourceComponent: DestinationPanel {
                breadcrumbs: root.dest_breadcrumbs
                entries: root.dest_entries
                error: root.dest_error
                file_name: root.dest_file_name
                name_exists: root.dest_name_exists
                encrypt_mode: root.encrypt_mode
                path: root.dest_path
                onBreadcrumb_clicked: path => root.dest_navigate(path)
                onGo_up_clicked: root.dest_go_up()
                onPath_submitted: text => root.dest_path_submitted(text)
                onRow_clicked: row => root.dest_row_clicked(row)
                onRow_double_clicked: row => root.dest_row_double_clicked(row)
                onFile_name_edited: text => root.dest_filename_edited(text)
                onCancel_clicked: root.current_screen = K.ScreenId.Password
                onConfirm_clicked: {
                    root.dest_confirm()
                    root.current_screen = K.ScreenId.Progress
                    if (root.encrypt_mode)
                        root.start_encryption()
                    else
                        root.start_decryption()
                }
            }
        }

        Loader {
            id: progress_screen_slot
            objectName: "ProgressScreenSlot"
            anchors.fill: parent
            active: root.current_screen === K.ScreenId.Progress
            sourceComponent: ProgressScreen {
                title: root.encrypt_mode ? "Chiffrement en cours…" : "Déchiffrement en cours…"
                text: root.progress_text
                percent: root.progress_percent
                onCancel_clicked: root.cancel_encryption()
            }
        }

        Loader {
            id: result_screen_slot
            objectName: "ResultScreenSlot"
            anchors.fill: parent
            active: root.current_screen === K.ScreenId.Result
            sourceComponent: ResultScreen {
                succeeded: root.result_succeeded
                title: root.result_title
                message: root.result_message
                onNew_operation_clicked: root.current_screen = K.ScreenId.Main
            }
        }

        Loader {
            id: info_screen_slot
            objectName: "InfoScreenSlot"
            anchors.fill: parent
            active: root.current_screen === K.ScreenId.Info
            sourceComponent: InfoScreen {
                engine_version: root.engine_version
                app_licence_text: root.app_licence_text
                licence_texts: root.licence_texts
                library_licences: root.library_licences
                onBack_clicked: root.current_screen = K.ScreenId.Main
            }
        }
        // qmllint enable unqualified
    }
}
