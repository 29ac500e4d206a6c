import QtQuick
import QtTest
import Kestrune
import Kestrune as K
import KestruneTest

Item {
    id: host

    // The room App gives a screen in its default window, below the 56 px top bar.
    width: 900
    height: 584

    Component {
        id: panel_component

        FilePickerPanel {
            width: host.width
            height: host.height
            error: ""
            path: "/home/u"
            selected_count: 0
        }
    }
    // Listings and trails as the bridge publishes them.
    Component {
        id: model_component

        ListModel {}
    }
    Component {
        id: spy_component

        SignalSpy {}
    }

    // A listing of `names`, folders first when their name ends with "/".
    function entries(names) {
        const model = test.createTemporaryObject(model_component, test)
        for (const n of names) {
            const dir = n.endsWith("/")
            const name = dir ? n.slice(0, -1) : n
            model.append({path: "/home/u/" + name, kind: dir ? "Dossier" : "Fichier", name: name,
                          size: dir ? "" : "1 o", is_dir: dir, selected: false})
        }
        return model
    }
    // The trail of /home/u/<folders…>, after the root places.
    function trail(folders) {
        const model = test.createTemporaryObject(model_component, test)
        model.append({path: "", label: "Ordinateur"})
        let path = ""
        for (const f of ["home", "u"].concat(folders)) {
            path += "/" + f
            model.append({path: path, label: f})
        }
        return model
    }

    function picker_rows(panel) {
        const list = panel_find(panel, "List")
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
    function panel_find(root, name) {
        if (root.objectName === name)
            return root
        for (let i = 0; i < root.children.length; ++i) {
            const found = panel_find(root.children[i], name)
            if (found)
                return found
        }
        return null
    }
    // The breadcrumb buttons: their labels and their separators.
    function crumbs(bar) {
        return Array.from(bar.contentItem.children[0].children).filter(
            b => b.objectName === "BreadcrumbButton")
    }

    // The panel created alone over a listing and a trail as the bridge would give them.
    TestCase {
        id: test

        name: "FilePickerPanel"
        when: windowShown

        function cleanup() {
            K.Palette.dark_scheme = false
        }

        function make(props) {
            const panel = createTemporaryObject(panel_component, host, Object.assign({
                entries: entries(["a", "b"]), breadcrumbs: trail([])}, props || {}))
            verify(panel)
            waitForRendering(panel)
            return panel
        }
        function spy(panel, signal_name) {
            return createTemporaryObject(spy_component, test,
                                         {target: panel, signalName: signal_name})
        }

        function test_error_line_takes_its_room_and_gives_it_back() {
            const panel = make()
            const frame = findChild(panel, "ListFrame")
            const full = frame.height
            verify(findChild(panel, "BrowserErrorLine") === null)

            for (const text of ["Ce chemin n'est pas un dossier.", " "]) {
                panel.error = text
                waitForRendering(panel)
                const line = findChild(panel, "BrowserErrorLine")
                verify(line !== null, "present for " + JSON.stringify(text))
                compare(line.text, text)
                compare(line.color, K.Palette.danger)
                compare(frame.height, full - line.height - 12)
                const path_field = findChild(panel, "PathField")
                compare(line.mapToItem(panel, 0, 0).y,
                        path_field.mapToItem(panel, 0, 0).y + path_field.height + 12)
            }
            K.Palette.dark_scheme = true
            waitForRendering(panel)
            compare(findChild(panel, "BrowserErrorLine").color, "#f87171")

            panel.error = ""
            waitForRendering(panel)
            verify(findChild(panel, "BrowserErrorLine") === null)
            compare(frame.height, full)
        }

        function test_validate_follows_the_published_count() {
            const panel = make()
            const validated = spy(panel, "validate_clicked")
            const validate = findChild(panel, "ValidateButton")
            const count = findChild(panel, "CountText")
            compare(count.text, "0 élément(s) sélectionné(s)")
            verify(!validate.enabled)
            mouseClick(validate)
            compare(validated.count, 0, "a disabled button cannot be pressed")

            panel.selected_count = 1
            compare(count.text, "1 élément(s) sélectionné(s)")
            verify(validate.enabled)
            panel.selected_count = 2
            compare(count.text, "2 élément(s) sélectionné(s)")
            mouseClick(validate)
            compare(validated.count, 1)
        }

        function test_cancel_reports_each_click() {
            const panel = make()
            const cancelled = spy(panel, "cancel_clicked")
            mouseClick(findChild(panel, "CancelButton"))
            mouseClick(findChild(panel, "CancelButton"))
            compare(cancelled.count, 2)
        }

        function test_breadcrumbs_show_one_separator_less_than_segments() {
            const segments = trail(["c1", "c2", "c3"])
            const panel = make({breadcrumbs: segments})
            const bar = findChild(panel, "BreadcrumbBar")
            function counts() {
                let labels = 0, separators = 0
                for (const b of crumbs(bar)) {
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
            const n = segments.count
            compare(n, 6)
            compare(counts(), [n, n - 1])

            // A short trail is widened to the strip: the same surplus for every button, half of
            // it to each label and half to its separator, all of it to the last label.
            verify(bar.row_min_width < bar.width)
            const share = (bar.width - bar.row_min_width) / n
            let right = 0
            for (const b of crumbs(bar)) {
                fuzzyCompare(b.width - b.min_width, share, 0.01)
                const label = findChild(b, "BreadcrumbLabel")
                fuzzyCompare(label.width - b.label_natural_width, b.has_separator ? share / 2 : share,
                             0.01)
                right = Math.max(right, b.x + b.width)
            }
            fuzzyCompare(right, bar.width, 0.01)
            segments.remove(n - 1)
            waitForRendering(panel)
            compare(counts(), [n - 1, n - 2])
            segments.remove(1, n - 2)
            waitForRendering(panel)
            compare(counts(), [1, 0])
            compare(bar.height, 28)

            // One segment takes the whole strip.
            const label = findChild(bar, "BreadcrumbLabel")
            compare(label.width, bar.width)
        }

        function test_breadcrumb_click_passes_the_segment_path() {
            const panel = make({breadcrumbs: trail(["inner"])})
            const navigated = spy(panel, "breadcrumb_clicked")
            const first = findChild(panel, "BreadcrumbBar").contentItem.children[0].children[0]
            mouseClick(first, 2, first.height / 2)
            const last = crumbs(findChild(panel, "BreadcrumbBar"))[3]
            mouseClick(last, 2, last.height / 2)
            compare(navigated.count, 2)
            compare(navigated.signalArguments[0][0], "")
            compare(navigated.signalArguments[1][0], "/home/u/inner")
        }

        function test_long_trail_runs_past_the_strip_and_starts_at_its_left_end() {
            const folders = ["trail"]
            for (let i = 0; i < 14; ++i)
                folders.push("dossier-numero-" + i)
            const panel = make({breadcrumbs: trail(folders)})
            const bar = findChild(panel, "BreadcrumbBar")
            verify(bar.contentWidth > bar.width)
            compare(bar.contentX, 0)
            for (const b of crumbs(bar))
                compare(b.width, b.min_width, "natural widths when the trail overflows")
        }

        // The path is shown as written, and a write of the same path shows it anew over what
        // was typed.
        function test_path_field_follows_every_write_of_the_path() {
            const panel = make()
            const field = findChild(panel, "PathField")
            compare(field.text, "/home/u")
            const submitted = spy(panel, "path_submitted")

            field.forceActiveFocus()
            field.selectAll()
            keySequence("x")
            compare(field.text, "x")
            keyClick(Qt.Key_Return)
            compare(submitted.signalArguments[0][0], "x")
            panel.error = "Chemin introuvable : x"
            compare(field.text, "x", "the typed text stays after an error")

            panel.path = "/home/u"
            compare(field.text, "/home/u")

            field.selectAll()
            keyClick(Qt.Key_Delete)
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Space)
            keyClick("a")
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Enter)
            compare(submitted.signalArguments.map(a => a[0]), ["x", "", " a "])
        }

        function test_rows_colours_and_selected_background_follow_the_scheme() {
            const listing = createTemporaryObject(model_component, test)
            listing.append({path: "/home/u/sub", kind: "Dossier", name: "sub", size: "",
                            is_dir: true, selected: false})
            listing.append({path: "/home/u/file.txt", kind: "Fichier TXT", name: "file.txt",
                            size: "1.5 Ko", is_dir: false, selected: true})
            const panel = make({entries: listing})
            const rows = picker_rows(panel)
            compare(rows.length, 2)
            for (const dark of [false, true]) {
                K.Palette.dark_scheme = dark
                waitForRendering(panel)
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
            // The mark follows the bridge's flag.
            listing.setProperty(1, "selected", false)
            compare(rows[1].children[0].color, Qt.rgba(0, 0, 0, 0))
        }

        function test_row_pointer_reports_modifiers_and_double_click_order() {
            const panel = make()
            const seen = []
            panel.row_pointer.connect((row, control, shift) => seen.push(
                "pointer " + row + " " + control + " " + shift))
            panel.row_double_clicked.connect(row => seen.push("double " + row))
            const row = row_item(panel, 1)
            mouseClick(row, 50, 16, Qt.LeftButton, Qt.ControlModifier)
            mouseClick(row, 50, 16, Qt.LeftButton, Qt.ShiftModifier)
            mouseClick(row, 50, 16, Qt.LeftButton, Qt.ControlModifier | Qt.ShiftModifier)
            mouseClick(row, 50, 16, Qt.RightButton)
            compare(seen, ["pointer 1 true false", "pointer 1 false true", "pointer 1 true true"])
            seen.length = 0
            mouseDoubleClickSequence(row, 50, 16)
            compare(seen, ["pointer 1 false false", "double 1", "pointer 1 false false"])
        }

        // A click anywhere on a row reaches it: at its right end, along its bottom edge, and at
        // the bottom of the list, where no scroll bar takes it.
        function test_a_click_anywhere_on_a_row_reaches_it_data() {
            return [
                { tag: "rows that fit", count: 3 },
                { tag: "rows that overflow", count: 40 },
            ]
        }
        function test_a_click_anywhere_on_a_row_reaches_it(data) {
            const names = []
            for (let i = 0; i < data.count; ++i)
                names.push("f" + String(i).padStart(2, "0"))
            const panel = make({entries: entries(names)})
            const list = findChild(panel, "List")
            const w = row_item(panel, 0).width
            const pointed = spy(panel, "row_pointer")
            const points = [[w - 1, 16], [w - 1, 31], [0, 31], [w - 1, 63]]
            if (data.count > 3)
                points.push([w / 2, list.height - 1])
            const expected = []
            for (const [x, y] of points) {
                mouseClick(list, x, y)
                expected.push(list.indexAt(x, y + list.contentY))
                wait(600)  // no double click
            }
            compare(pointed.signalArguments.map(a => a[0]), expected)
            verify(expected.every(row => row >= 0))
        }

        function test_titles_and_geometry() {
            const panel = make()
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

    // The picker inside the real window over the real bridge, on folders made for each test.
    TestCase {
        name: "FilePickerPanelInApp"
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

        function test_validate_hands_the_marked_rows_to_the_selection() {
            const folder = Harness.make_folder("count")
            Harness.make_file("count/a", 1)
            Harness.make_file("count/b", 2)
            const panel = open_picker(folder)
            const validate = findChild(panel, "ValidateButton")
            const count = findChild(panel, "CountText")
            mouseClick(validate)
            compare(app.picker_visible, true, "a disabled button cannot be pressed")

            mouseClick(row_item(panel, 0))
            settle()
            compare(app.picker_selected_count, 1)
            compare(count.text, "1 élément(s) sélectionné(s)")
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

        function test_the_trail_follows_the_listed_folder() {
            const deep = Harness.make_folder("c1/c2/c3")
            const panel = open_picker(deep)
            const bar = findChild(panel, "BreadcrumbBar")
            const n = app.picker_breadcrumbs.count
            verify(n >= 5)
            compare(crumbs(bar).length, n)
            app.picker_navigate(deep.substring(0, deep.lastIndexOf("/")))
            settle()
            compare(crumbs(bar).length, n - 1)
            // A click on the first segment lists the root places, whose trail is that one segment.
            const first = crumbs(bar)[0]
            mouseClick(first, 2, first.height / 2)
            settle()
            compare(app.picker_path, "")
            compare(crumbs(bar).length, 1)
            app.picker_navigate(deep)
            settle()
            app.picker_go_up()
            settle()
            compare(app.picker_path, deep.substring(0, deep.lastIndexOf("/")))
        }

        function test_a_new_listing_does_not_scroll_the_trail() {
            let rel = "trail"
            for (let i = 0; i < 14; ++i)
                rel += "/dossier-numero-" + i
            const deep = Harness.make_folder(rel)
            const panel = open_picker(deep)
            const bar = findChild(panel, "BreadcrumbBar")
            verify(bar.contentWidth > bar.width)
            bar.contentX = 100
            app.picker_navigate(deep)
            settle()
            compare(bar.contentX, 100, "a navigation does not scroll the strip")
        }

        // A path that cannot be listed leaves the typed text; listing the same folder again writes
        // the same path, which the field shows anew.
        function test_the_bridge_rewrites_the_path_field() {
            const folder = Harness.make_folder("typed")
            const panel = open_picker(folder)
            const field = findChild(panel, "PathField")
            compare(field.text, folder)
            field.forceActiveFocus()
            field.selectAll()
            keySequence("x")
            keyClick(Qt.Key_Return)
            verify(app.picker_error.startsWith("Chemin introuvable : "))
            compare(field.text, "x", "the typed text stays after an error")
            app.picker_navigate(folder)
            settle()
            compare(field.text, folder)
        }

        function test_a_click_marks_the_row_the_bridge_lists() {
            const folder = Harness.make_folder("colours")
            Harness.make_folder("colours/sub")
            Harness.make_file("colours/file.txt", 1536)
            const panel = open_picker(folder)
            mouseClick(row_item(panel, 1))
            settle()
            const rows = picker_rows(panel)
            compare(rows.length, 2)
            compare(rows[0].children[0].color, Qt.rgba(0, 0, 0, 0))
            compare(rows[1].children[0].color, "#dbe7ff")
            compare(rows[1].children[2].text, "file.txt")
            compare(rows[1].children[3].text, "Fichier TXT")
            compare(rows[1].children[4].text, "1.5 Ko")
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
    }
}
