import QtQuick
import QtTest
import KestruneTest
import Kestrune as K

// The file picker over the real App and bridge, on folders made for each test.
TestCase {
    id: test
    name: "FilePickerPanel"
    when: windowShown

    property var app: null

    function cleanup() {
        K.Palette.dark_scheme = false
        Harness.release_app()
        app = null
    }

    // Opens the picker as the start screen's "Parcourir…" does, on `folder`.
    function open_picker(folder) {
        app = Harness.start_app({home: folder})
        app.picker_visible = true
        app.picker_open()
        const panel = app.shown_screen
        verify(panel !== null)
        settle()
        return panel
    }

    // Lets the layouts and the list views catch up with the last change.
    function settle() {
        waitForRendering(app.contentItem)
    }

    function picker_rows(panel) {
        const list = findChild(panel, "List")
        const rows = []
        for (let i = 0; i < list.contentItem.children.length; ++i) {
            const r = list.contentItem.children[i]
            if (r.objectName === "PickerRow")
                rows.push(r)
        }
        rows.sort((a, b) => a.index - b.index)
        return rows
    }

    function row_item(panel, index) {
        return picker_rows(panel).find(r => r.index === index)
    }

    function test_error_line_takes_its_room_and_gives_it_back() {
        const panel = open_picker(Harness.make_folder("errors"))
        const frame = findChild(panel, "ListFrame")
        const full = frame.height
        verify(findChild(panel, "BrowserErrorLine") === null)

        for (const text of ["Ce chemin n'est pas un dossier.", " "]) {
            app.picker_error = text
            settle()
            const line = findChild(panel, "BrowserErrorLine")
            verify(line !== null, "present for " + JSON.stringify(text))
            compare(line.text, text)
            compare(line.color, K.Palette.danger)
            compare(frame.height, full - line.height - 12)
            const path_field = findChild(panel, "PathField")
            compare(line.mapToItem(panel, 0, 0).y, path_field.mapToItem(panel, 0, 0).y + path_field.height + 12)
        }
        K.Palette.dark_scheme = true
        settle()
        compare(findChild(panel, "BrowserErrorLine").color, "#f87171")

        app.picker_error = ""
        settle()
        verify(findChild(panel, "BrowserErrorLine") === null)
        compare(frame.height, full)
    }

    // The picker shown again on the way back from the information screen is a new one: it
    // lists its folder anew, and the error of the one before does not greet it.
    function test_an_earlier_error_is_gone_when_the_picker_comes_back() {
        const folder = Harness.make_folder("back")
        const file = Harness.make_file("back/plain.txt", 1)
        const panel = open_picker(folder)
        const field = findChild(panel, "PathField")
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Delete)
        field.insert(0, file)
        keyClick(Qt.Key_Return)
        settle()
        compare(app.picker_error, "Ce chemin n'est pas un dossier.")
        verify(findChild(panel, "BrowserErrorLine") !== null)

        mouseClick(findChild(app, "InfoButton"))
        compare(app.current_screen, K.ScreenId.Info)
        mouseClick(findChild(app.shown_screen, "InfoBackButton"))
        settle()
        compare(app.current_screen, K.ScreenId.Main)
        const again = findChild(app, "FilePickerSlot").item
        verify(again !== null)
        compare(app.picker_error, "")
        verify(findChild(again, "BrowserErrorLine") === null)
        compare(findChild(again, "PathField").text, folder)
        compare(picker_rows(again).length, 1)
    }

    function test_validate_follows_the_published_count() {
        const folder = Harness.make_folder("count")
        Harness.make_file("count/a", 1)
        Harness.make_file("count/b", 2)
        const panel = open_picker(folder)
        const validate = findChild(panel, "ValidateButton")
        const count = findChild(panel, "CountText")
        compare(count.text, "0 élément(s) sélectionné(s)")
        verify(!validate.enabled)
        mouseClick(validate)
        compare(app.picker_visible, true, "a disabled button cannot be pressed")

        mouseClick(row_item(panel, 0))
        settle()
        compare(app.picker_selected_count, 1)
        compare(count.text, "1 élément(s) sélectionné(s)")
        verify(validate.enabled)
        mouseClick(row_item(panel, 1), 20, 16, Qt.LeftButton, Qt.ControlModifier)
        settle()
        compare(count.text, "2 élément(s) sélectionné(s)")

        mouseClick(validate)
        compare(app.picker_visible, false)
        compare(app.selected_items.count, 2)
    }

    function test_cancel_hides_before_the_bridge_hears_of_it() {
        const panel = open_picker(Harness.make_folder("cancel"))
        const seen = []
        const on_cancel = () => seen.push("picker_cancel visible=" + app.picker_visible)
        app.picker_cancel.connect(on_cancel)
        mouseClick(findChild(panel, "CancelButton"))
        app.picker_cancel.disconnect(on_cancel)
        compare(seen, ["picker_cancel visible=false"])
    }

    function test_breadcrumbs_show_one_separator_less_than_segments() {
        const deep = Harness.make_folder("c1/c2/c3")
        const panel = open_picker(deep)
        const bar = findChild(panel, "BreadcrumbBar")
        function counts() {
            let labels = 0, separators = 0, last_has = false
            const row = bar.contentItem.children[0]
            for (let i = 0; i < row.children.length; ++i) {
                const b = row.children[i]
                if (b.objectName !== "BreadcrumbButton")
                    continue
                labels++
                if (b.has_separator) {
                    separators++
                    verify(findChild(b, "BreadcrumbSeparator") !== null)
                } else {
                    verify(findChild(b, "BreadcrumbSeparator") === null)
                }
            }
            return [labels, separators]
        }
        const n = app.picker_breadcrumbs.count
        verify(n >= 5)
        compare(counts(), [n, n - 1])

        // A short trail is widened to the strip: the same surplus for every button, half of
        // it to each label and half to its separator, all of it to the last label.
        const buttons = Array.from(bar.contentItem.children[0].children).filter(
            b => b.objectName === "BreadcrumbButton")
        verify(bar.row_min_width < bar.width)
        const share = (bar.width - bar.row_min_width) / n
        let right = 0
        for (const b of buttons) {
            fuzzyCompare(b.width - b.min_width, share, 0.01)
            const label = findChild(b, "BreadcrumbLabel")
            fuzzyCompare(label.width - b.label_natural_width, b.has_separator ? share / 2 : share,
                         0.01)
            right = Math.max(right, b.x + b.width)
        }
        fuzzyCompare(right, bar.width, 0.01)
        app.picker_navigate(deep.substring(0, deep.lastIndexOf("/")))
        settle()
        compare(counts(), [n - 1, n - 2])
        app.picker_navigate("")
        settle()
        compare(counts(), [1, 0])
        compare(bar.height, 28)

        // One segment takes the whole strip, and a click anywhere on it lists the root places.
        const label = findChild(bar, "BreadcrumbLabel")
        compare(label.width, bar.width)
        app.picker_navigate(deep)
        settle()
        app.picker_go_up()
        settle()
        compare(app.picker_path, deep.substring(0, deep.lastIndexOf("/")))
    }

    function test_breadcrumb_click_passes_the_segment_path() {
        const deep = Harness.make_folder("click/inner")
        const panel = open_picker(deep)
        const bar = findChild(panel, "BreadcrumbBar")
        const seen = []
        const on_navigate = path => seen.push(path)
        app.picker_navigate.connect(on_navigate)
        const row = bar.contentItem.children[0]
        const first = row.children[0]
        mouseClick(first, 2, first.height / 2)
        app.picker_navigate.disconnect(on_navigate)
        compare(seen, [""])
        compare(app.picker_path, "")
    }

    function test_long_trail_runs_past_the_strip_and_starts_at_its_left_end() {
        let rel = "trail"
        for (let i = 0; i < 14; ++i)
            rel += "/dossier-numero-" + i
        const deep = Harness.make_folder(rel)
        const panel = open_picker(deep)
        const bar = findChild(panel, "BreadcrumbBar")
        verify(bar.contentWidth > bar.width)
        compare(bar.contentX, 0)
        const row = bar.contentItem.children[0]
        for (let i = 0; i < row.children.length; ++i) {
            const b = row.children[i]
            if (b.objectName === "BreadcrumbButton")
                compare(b.width, b.min_width, "natural widths when the trail overflows")
        }
        bar.contentX = 100
        app.picker_navigate(deep)
        settle()
        compare(bar.contentX, 100, "a navigation does not scroll the strip")
    }

    function test_path_field_follows_every_write_of_the_path() {
        const folder = Harness.make_folder("typed")
        const panel = open_picker(folder)
        const field = findChild(panel, "PathField")
        compare(field.text, folder)

        field.forceActiveFocus()
        field.selectAll()
        keySequence("x")
        compare(field.text, "x")
        keyClick(Qt.Key_Return)
        verify(app.picker_error.startsWith("Chemin introuvable : "))
        compare(field.text, "x", "the typed text stays after an error")

        // Listing the same folder again writes the same path: the field shows it anew.
        app.picker_navigate(folder)
        settle()
        compare(field.text, folder)

        const seen = []
        const on_submit = text => seen.push(text)
        app.picker_path_submitted.connect(on_submit)
        field.selectAll()
        keyClick(Qt.Key_Delete)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        keyClick("a")
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Enter)
        app.picker_path_submitted.disconnect(on_submit)
        compare(seen, ["", " a "])
    }

    function test_rows_colours_and_selected_background_follow_the_scheme() {
        const folder = Harness.make_folder("colours")
        Harness.make_folder("colours/sub")
        Harness.make_file("colours/file.txt", 1536)
        const panel = open_picker(folder)
        mouseClick(row_item(panel, 1))
        settle()
        const rows = picker_rows(panel)
        compare(rows.length, 2)
        for (const dark of [false, true]) {
            K.Palette.dark_scheme = dark
            settle()
            const selected = dark ? "#2a3f66" : "#dbe7ff"
            compare(rows[0].children[0].color, Qt.rgba(0, 0, 0, 0))
            compare(rows[1].children[0].color, selected)
            compare(rows[0].children[1].text, "📁")
            compare(rows[1].children[1].text, "📄")
            compare(rows[1].children[2].text, "file.txt")
            compare(rows[1].children[2].color, K.Palette.text_primary)
            compare(rows[1].children[3].text, "Fichier TXT")
            compare(rows[1].children[3].color, K.Palette.text_secondary)
            compare(rows[1].children[4].text, "1.5 Ko")
            compare(rows[1].children[4].color, K.Palette.text_secondary)
        }
        const w = rows[1].width
        compare(rows[1].height, 32)
        compare(rows[1].children[2].x, 38)
        compare(rows[1].children[2].width, w - 234)
        compare(rows[1].children[3].x, w - 188)
        compare(rows[1].children[4].x, w - 80)
    }

    function test_row_pointer_reports_modifiers_and_double_click_order() {
        const folder = Harness.make_folder("order")
        Harness.make_file("order/a", 1)
        Harness.make_file("order/b", 1)
        const panel = open_picker(folder)
        const seen = []
        const on_pointer = (row, control, shift) => seen.push("pointer " + row + " " + control + " " + shift)
        const on_double = row => seen.push("double " + row)
        panel.row_pointer.connect(on_pointer)
        panel.row_double_clicked.connect(on_double)
        const row = row_item(panel, 1)
        mouseClick(row, 50, 16, Qt.LeftButton, Qt.ControlModifier)
        mouseClick(row, 50, 16, Qt.LeftButton, Qt.ShiftModifier)
        mouseClick(row, 50, 16, Qt.LeftButton, Qt.ControlModifier | Qt.ShiftModifier)
        mouseClick(row, 50, 16, Qt.RightButton)
        compare(seen, ["pointer 1 true false", "pointer 1 false true", "pointer 1 true true"])
        seen.length = 0
        mouseDoubleClickSequence(row, 50, 16)
        panel.row_pointer.disconnect(on_pointer)
        panel.row_double_clicked.disconnect(on_double)
        compare(seen, ["pointer 1 false false", "double 1", "pointer 1 false false"])
    }

    function test_double_click_on_a_folder_selects_the_same_row_in_it() {
        const folder = Harness.make_folder("dbl")
        Harness.make_folder("dbl/d0")
        Harness.make_folder("dbl/d1")
        Harness.make_file("dbl/d1/x", 1)
        Harness.make_file("dbl/d1/y", 1)
        const panel = open_picker(folder)
        mouseDoubleClickSequence(row_item(panel, 1), 50, 16)
        compare(app.picker_path, folder + "/d1")
        compare(app.picker_selected_count, 1)
        compare(app.picker_entries.get(1).selected, true)
    }

    // A click anywhere on a row reaches it: at its right end, along its bottom edge, and at the
    // bottom of the list, where no scroll bar takes it.
    function test_a_click_anywhere_on_a_row_reaches_it_data() {
        return [
            { tag: "rows that fit", count: 3 },
            { tag: "rows that overflow", count: 40 },
        ]
    }
    function test_a_click_anywhere_on_a_row_reaches_it(data) {
        const folder = Harness.make_folder("edges" + data.count)
        for (let i = 0; i < data.count; ++i)
            Harness.make_file("edges" + data.count + "/f" + String(i).padStart(2, "0"), 1)
        const panel = open_picker(folder)
        const list = findChild(panel, "List")
        const w = row_item(panel, 0).width
        const seen = []
        const on_pointer = row => seen.push(row)
        panel.row_pointer.connect(on_pointer)
        const points = [[w - 1, 16], [w - 1, 31], [0, 31], [w - 1, 63]]
        if (data.count > 3)
            points.push([w / 2, list.height - 1])
        const expected = []
        for (const [x, y] of points) {
            mouseClick(list, x, y)
            expected.push(list.indexAt(x, y + list.contentY))
            wait(600)  // no double click
        }
        panel.row_pointer.disconnect(on_pointer)
        compare(seen, expected)
        verify(expected.every(row => row >= 0))
    }

    function test_titles_and_geometry() {
        const panel = open_picker(Harness.make_folder("geometry"))
        const title = findChild(panel, "Title")
        compare(title.text, "Sélectionner des fichiers ou dossiers")
        compare(title.font.pixelSize, 20)
        compare(title.font.weight, 600)
        compare(title.mapToItem(panel, 0, 0), Qt.point(32, 32))
        const go_up = findChild(panel, "GoUpButton")
        compare(go_up.width, 32)
        compare(go_up.height, 28)
        const bar = findChild(panel, "BreadcrumbBar")
        compare(bar.mapToItem(panel, 0, 0).x, 32 + 32 + 8)
        compare(bar.width, panel.width - 64 - 40)
        const frame = findChild(panel, "ListFrame")
        compare(frame.width, panel.width - 64)
        compare(frame.radius, 10)
    }
}
