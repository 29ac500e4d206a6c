import QtQuick
import QtTest
import KestruneTest
import Kestrune as K

// The keyboard on the real App beyond the push buttons: the Tab chain of every screen in reading
// order and the keys of the browsers' lists.
TestCase {
    id: test
    name: "KeyboardNavigation"
    when: windowShown

    property var app: null

    Component {
        id: componentsModel

        ListModel {
            ListElement { licence: "Zlib"; name: "zlib" }
            ListElement { licence: "MIT"; name: "libnote" }
        }
    }

    function cleanup() {
        Harness.release_app()
        app = null
    }

    function settle() {
        waitForRendering(app.contentItem)
    }

    // What the focused control is called here: a click area by its accessible name, a row of
    // a browser by its list, a licence row by its component, anything else by its object name.
    function name_of(item) {
        if (item === null)
            return "(none)"
        if (item.objectName === "PickerRow" || item.objectName === "DestinationRow")
            return "List"
        if (item.objectName === "LicenceRow")
            return "row " + item.name
        if (item.objectName === "BreadcrumbArea")
            return "crumb"
        if (item.accessible_name !== undefined && (item.objectName === ""
                                                   || item.objectName.endsWith("Area")))
            return item.accessible_name
        return item.objectName
    }

    function focused() {
        return name_of(app.activeFocusItem)
    }

    // The names the focus takes from the screen's first control, one Tab (or Shift+Tab) at a
    // time, until it comes back to it.
    function round(backwards) {
        const first = focused()
        const seen = [first]
        for (let i = 0; i < 40; ++i) {
            keyClick(Qt.Key_Tab, backwards ? Qt.ShiftModifier : Qt.NoModifier)
            if (focused() === first)
                return seen
            seen.push(focused())
        }
        return seen.concat(["(no way back)"])
    }

    function test_tab_reaches_every_control_in_reading_order_data() {
        const bar = ["Thème clair ou sombre", "Informations"]
        return [
            {tag: "start screen", screen: K.ScreenId.Main,
             chain: ["BrowseButton"].concat(bar, ["Chiffrer", "Déchiffrer"])},
            {tag: "start screen with a selection", screen: K.ScreenId.Main, items: ["a.txt", "b.txt"],
             chain: ["BrowseButton"].concat(bar, ["Chiffrer", "Déchiffrer",
                                                  "Supprimer de la sélection : a.txt",
                                                  "Supprimer de la sélection : b.txt"])},
            {tag: "file picker", screen: K.ScreenId.Main, picker: true,
             chain: ["PathField", "List", "CancelButton"].concat(bar, ["Dossier parent", "CRUMBS"])},
            {tag: "file picker with marks", screen: K.ScreenId.Main, picker: true,
             setup: a => a.picker_selected_count = 1,
             chain: ["PathField", "List", "CancelButton", "ValidateButton"].concat(
                 bar, ["Dossier parent", "CRUMBS"])},
            {tag: "password, encrypting", screen: K.ScreenId.Password,
             chain: ["PasswordField", "VisibilityToggle", "ConfirmationField", "BackButton"].concat(
                 bar)},
            {tag: "password, encrypting, can continue", screen: K.ScreenId.Password,
             setup: a => a.can_continue = true,
             chain: ["PasswordField", "VisibilityToggle", "ConfirmationField", "BackButton",
                     "ContinueButton"].concat(bar)},
            {tag: "destination", screen: K.ScreenId.Destination,
             setup: a => a.dest_file_name = "x.enc",
             chain: ["NameField", "CancelButton", "SaveButton"].concat(
                 bar, ["Dossier parent", "CRUMBS", "PathField", "List"])},
            {tag: "progress", screen: K.ScreenId.Progress, chain: ["CancelButton"].concat(bar)},
            {tag: "result", screen: K.ScreenId.Result, chain: ["NewOperationButton"].concat(bar)},
            {tag: "information", screen: K.ScreenId.Info,
             setup: a => a.library_licences = createTemporaryObject(componentsModel, test),
             chain: ["InfoBackButton", "Licences", "Licence de l'application",
                     "FullTextsButton", "row zlib", "row libnote"].concat(bar)},
        ]
    }
    function test_tab_reaches_every_control_in_reading_order(data) {
        const folder = Harness.make_folder("reach")
        Harness.make_file("reach/a.txt", 1)
        Harness.make_file("reach/b.txt", 1)
        app = Harness.start_app({home: folder})
        if (data.items)
            Harness.drop_files(app, data.items.map(n => folder + "/" + n))
        app.picker_visible = data.picker === true
        app.current_screen = data.screen
        if (data.picker)
            app.picker_open()
        if (data.screen === K.ScreenId.Destination) {
            app.dest_open()
            app.dest_navigate(folder)
        }
        if (data.setup)
            data.setup(app)
        settle()
        // One stop per breadcrumb label.
        const bar = findChild(app.shown_screen, "BreadcrumbBar")
        const chain = []
        for (const name of data.chain) {
            if (name !== "CRUMBS") {
                chain.push(name)
                continue
            }
            verify(bar.segment_count > 0)
            for (let i = 0; i < bar.segment_count; ++i)
                chain.push("crumb")
        }
        compare(round(false), chain)
        const back = [chain[0]].concat(chain.slice(1).reverse())
        compare(round(true), back)
    }

    // Every licence row is reached in turn, each scrolled into view, however long the list.
    function test_tab_walks_the_whole_licence_list_in_view() {
        app = Harness.start_app({})
        app.current_screen = K.ScreenId.Info
        settle()
        const list = findChild(app.shown_screen, "LicenceList")
        verify(list.count > 20, list.count + " rows")
        findChild(app.shown_screen, "FullTextsButton").forceActiveFocus()
        for (let i = 0; i < list.count; ++i) {
            keyClick(Qt.Key_Tab)
            const row = app.activeFocusItem
            compare(row.objectName, "LicenceRow")
            compare(row.index, i)
            const top = row.y - list.contentY
            verify(top >= -0.5 && top + row.height <= list.height + 0.5,
                   "row " + i + " at " + top + " in a view of " + list.height)
        }
        keyClick(Qt.Key_Tab)
        compare(focused(), "Thème clair ou sombre")
    }

    // Each breadcrumb label the keyboard reaches is scrolled into the strip, and Space on it
    // lists its folder.
    function test_breadcrumbs_by_keyboard() {
        let path = "crumbs"
        for (let i = 0; i < 8; ++i)
            path += "/un-dossier-au-nom-long-" + i
        const deep = Harness.make_folder(path)
        app = Harness.start_app({home: deep})
        app.picker_visible = true
        app.picker_open()
        app.width = app.minimumWidth
        settle()
        const bar = findChild(app.shown_screen, "BreadcrumbBar")
        verify(bar.contentWidth > bar.width, "the trail overflows")
        findChild(app.shown_screen, "GoUpArea").forceActiveFocus()
        const labels = []
        for (let i = 0; i < bar.segment_count; ++i) {
            keyClick(Qt.Key_Tab)
            const area = app.activeFocusItem
            compare(area.objectName, "BreadcrumbArea")
            labels.push(area.accessible_name)
            const left = area.mapToItem(bar, 0, 0).x
            verify(left >= -0.5 && left + area.width <= bar.width + 0.5,
                   "label " + i + " at " + left + " in a strip of " + bar.width)
        }
        compare(labels[labels.length - 1], "un-dossier-au-nom-long-7")
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        const target = app.activeFocusItem.accessible_description
        compare(app.activeFocusItem.accessible_name, "un-dossier-au-nom-long-6")
        keyClick(Qt.Key_Space)
        settle()
        compare(app.picker_path, target)
        verify(app.picker_path.endsWith("/un-dossier-au-nom-long-6"))
    }

    function current_row(list) {
        return list.currentItem
    }

    // Arrows move the current row, Space marks it as a click does (Control adds to the marks),
    // Enter opens a folder and Backspace goes up, all through the signals of the pointer.
    function test_picker_list_keys() {
        const folder = Harness.make_folder("keys")
        Harness.make_folder("keys/sub")
        Harness.make_file("keys/sub/inner.txt", 1)
        Harness.make_file("keys/a.txt", 1)
        Harness.make_file("keys/b.txt", 1)
        app = Harness.start_app({home: folder})
        app.picker_visible = true
        app.picker_open()
        app.picker_navigate(folder)
        settle()
        const list = findChild(app.shown_screen, "List")
        const seen = []
        const on_pointer = (row, control, shift) => seen.push(row + " " + control + " " + shift)
        app.picker_row_pointer.connect(on_pointer)
        findChild(app.shown_screen, "PathField").forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(list.activeFocus)
        compare(list.currentIndex, 0)
        verify(findChild(current_row(list), "CurrentRowMark").visible)

        keyClick(Qt.Key_Down)
        compare(current_row(list).name, "a.txt")
        verify(findChild(current_row(list), "CurrentRowMark").visible)
        keyClick(Qt.Key_Space)
        compare(app.picker_selected_count, 1)
        verify(current_row(list).selected)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Space, Qt.ControlModifier)
        compare(app.picker_selected_count, 2, "Control adds to the marks")
        keyClick(Qt.Key_Space)
        compare(app.picker_selected_count, 1, "Space unmarks a marked row")
        verify(!current_row(list).selected)
        keyClick(Qt.Key_Up)
        keyClick(Qt.Key_Space)
        compare(app.picker_selected_count, 0)
        app.picker_row_pointer.disconnect(on_pointer)
        compare(seen, ["1 false false", "2 true false", "2 true false", "1 true false"])

        keyClick(Qt.Key_Up)
        compare(current_row(list).name, "sub")
        keyClick(Qt.Key_Return)
        settle()
        compare(app.picker_path, folder + "/sub")
        verify(list.activeFocus, "the list keeps the keyboard")
        compare(current_row(list).name, "inner.txt")
        keyClick(Qt.Key_Backspace)
        settle()
        compare(app.picker_path, folder)
        // The field's own Backspace still edits its text.
        const field = findChild(app.shown_screen, "PathField")
        field.forceActiveFocus()
        field.cursorPosition = field.text.length
        keyClick(Qt.Key_Backspace)
        compare(app.picker_path, folder)
        compare(field.text, folder.slice(0, -1))
    }

    function test_destination_list_keys() {
        const folder = Harness.make_folder("dest")
        Harness.make_folder("dest/sub")
        Harness.make_file("dest/old.enc", 1)
        app = Harness.start_app({home: folder})
        app.current_screen = K.ScreenId.Destination
        app.dest_open()
        app.dest_navigate(folder)
        settle()
        const list = findChild(app.shown_screen, "List")
        list.forceActiveFocus()
        compare(current_row(list).name, "sub")
        keyClick(Qt.Key_Space)
        compare(app.dest_file_name, "", "a folder row gives no name")
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Space)
        compare(app.dest_file_name, "old.enc")
        compare(findChild(app.shown_screen, "NameField").text, "old.enc")
        keyClick(Qt.Key_Up)
        keyClick(Qt.Key_Enter)
        settle()
        compare(app.dest_path, folder + "/sub")
        keyClick(Qt.Key_Backspace)
        settle()
        compare(app.dest_path, folder)
    }

    // The current row stays in view as the arrows move it past the bottom of the list.
    function test_the_current_row_is_scrolled_into_view() {
        const folder = Harness.make_folder("many")
        for (let i = 0; i < 60; ++i)
            Harness.make_file("many/f" + String(i).padStart(2, "0"), 1)
        app = Harness.start_app({home: folder})
        app.picker_visible = true
        app.picker_open()
        app.picker_navigate(folder)
        settle()
        const list = findChild(app.shown_screen, "List")
        list.forceActiveFocus()
        for (let i = 1; i < 60; ++i) {
            keyClick(Qt.Key_Down)
            const row = current_row(list)
            compare(row.index, i)
            const top = row.y - list.contentY
            verify(top >= -0.5 && top + row.height <= list.height + 0.5,
                   "row " + i + " at " + top + " in a view of " + list.height)
        }
    }
}
