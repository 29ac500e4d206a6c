import QtQuick
import QtQuick.Layouts
import QtTest
import Kestrune as K
import KestruneTest

TestCase {
    id: test
    name: "MainScreen"
    when: windowShown

    property var app: null

    function init() {
        app = Harness.start_app()
        tryVerify(() => app.visible)
    }
    function cleanup() {
        Harness.release_app()
        app = null
    }

    function screen() { return findChild(app, "MainScreenSlot").item }
    function part(name) { return findChild(screen(), name) }
    function rows() {
        const list = findChild(screen(), "SelectionList")
        let out = []
        const children = list.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (child.index !== undefined && child.visible)
                out[child.index] = child
        }
        return out
    }
    function removeButton(i) { return findChild(rows()[i], "RemoveButton") }
    function addFiles(names) {
        const paths = names.map((n, i) => Harness.make_file(n, 10 * (i + 1)))
        verify(Harness.drop_files(app, paths))
        waitRows()
        return paths
    }
    // Rows and layouts follow the model at the next polish.
    function waitRows() {
        tryVerify(() => {
            const list = findChild(screen(), "SelectionList")
            return list !== null && rows().filter(r => r !== undefined).length === app.selected_items.count
        })
    }

    function test_cards_data() {
        return [
            { tag: "encrypt", card: "EncryptCard", mode: true },
            { tag: "decrypt", card: "DecryptCard", mode: false },
        ]
    }
    function test_cards(data) {
        app.encrypt_mode = !data.mode
        let log = []
        app.encrypt_modeChanged.connect(() => log.push("encrypt_mode " + app.encrypt_mode))
        app.mode_changed.connect(() => log.push("mode_changed " + app.encrypt_mode + " "
                                                + app.current_screen))
        app.current_screenChanged.connect(() => log.push("current_screen " + app.current_screen))
        mouseClick(part(data.card))
        compare(log, ["encrypt_mode " + data.mode,
                      "mode_changed " + data.mode + " " + K.ScreenId.Main,
                      "current_screen " + K.ScreenId.Password])
        verify(findChild(app, "PasswordScreenSlot").item !== null)
        // The same mode once more still reports the change.
        app.current_screen = K.ScreenId.Main
        log = []
        mouseClick(part(data.card))
        compare(log, ["mode_changed " + data.mode + " " + K.ScreenId.Main,
                      "current_screen " + K.ScreenId.Password])
    }

    function test_press_released_outside_a_card_raises_nothing() {
        let raised = 0
        app.mode_changed.connect(() => raised++)
        const card = part("EncryptCard")
        mousePress(card, 10, 10)
        mouseMove(card, card.width + 40, 10)
        mouseRelease(card, card.width + 40, 10)
        mouseClick(card, 10, 10, Qt.RightButton)
        compare(raised, 0)
        compare(app.current_screen, K.ScreenId.Main)
    }

    function test_browse_button() {
        for (const width of [700, 900, 1400]) {
            app.width = width
            waitForRendering(screen())
            const button = part("BrowseButton")
            const zone = part("DropZone")
            compare(button.width, 160, "width at " + width)
            compare(button.mapToItem(zone, 0, 0).x, 0, "left edge at " + width)
        }
        let log = []
        app.picker_open.connect(() => log.push("picker_open " + app.picker_visible))
        mouseClick(part("BrowseButton"))
        compare(log, ["picker_open true"])
        verify(findChild(app, "FilePickerSlot").item !== null)
        verify(findChild(app, "MainScreenSlot").item === null)
    }

    function test_panel_comes_with_the_first_row_and_goes_with_the_last() {
        verify(part("SelectionSlot").item === null)
        const zone_y = part("DropZone").y
        const screen_min = screen().Layout.minimumHeight
        const window_min = app.minimumHeight
        compare(window_min, 56 + screen_min)

        addFiles(["one.txt"])
        const panel = part("SelectionSlot").item
        verify(panel !== null)
        compare(panel.height, 150)
        compare(findChild(panel, "SelectionHeader").text, "Sélection actuelle (1 élément(s))")
        tryCompare(part("DropZone"), "y", zone_y + 174)
        compare(screen().Layout.minimumHeight, screen_min + 174)
        compare(app.minimumHeight, window_min + 174)

        addFiles(["two.txt", "three.txt"])
        compare(findChild(panel, "SelectionHeader").text, "Sélection actuelle (3 élément(s))")
        for (let i = 2; i >= 0; --i) {
            mouseClick(removeButton(i))
            waitRows()
        }
        compare(app.selected_items.count, 0)
        verify(part("SelectionSlot").item === null)
        tryCompare(part("DropZone"), "y", zone_y)
        compare(app.minimumHeight, window_min)
    }

    function test_row_geometry_and_glyphs() {
        const folder = Harness.make_folder("dossier")
        verify(Harness.drop_files(app, [folder]))
        waitRows()
        addFiles(["un nom de fichier vraiment très long ".repeat(6) + ".txt"])
        const r = rows()
        compare(findChild(r[0], "ItemIcon").text, "📁")
        compare(findChild(r[1], "ItemIcon").text, "📄")
        const row = r[1]
        const size = findChild(row, "ItemSize")
        const nameText = findChild(row, "ItemName")
        compare(row.height, 28)
        compare(nameText.x, 26)
        compare(nameText.width, row.width - 64 - size.width)
        compare(size.x, row.width - 30 - size.width)
        verify(nameText.truncated)
        compare(removeButton(1).x, row.width - 22)
        compare(removeButton(1).y, 0)
    }

    function test_remove_semantics() {
        addFiles(["a", "b", "c", "d"])
        // Right click, a release off the button, a click on the name: nothing.
        mouseClick(removeButton(0), 11, 11, Qt.RightButton)
        const button = removeButton(0)
        mousePress(button, 11, 11)
        mouseMove(button, 60, 11)
        mouseRelease(button, 60, 11)
        mouseClick(findChild(rows()[0], "ItemName"))
        compare(app.selected_items.count, 4)
        // Two quick clicks: the item at that place, then the one that moved up into it.
        const list = findChild(screen(), "SelectionList")
        const at = removeButton(1).mapToItem(list, 11, 11)
        mouseClick(list, at.x, at.y)
        // The row that moved up takes that place at the list's next layout pass.
        tryVerify(() => list.itemAt(at.x, at.y + list.contentY) === rows()[1])
        mouseClick(list, at.x, at.y)
        compare(app.selected_items.count, 2)
        compare(app.selected_items.get(0).name, "a")
        compare(app.selected_items.get(1).name, "d")
        // The bridge ignores indices outside the selection.
        app.remove_selected_item(-1)
        app.remove_selected_item(2)
        compare(app.selected_items.count, 2)
    }

    // The natural width of `text` drawn as plain text at `size` px.
    function plain_width(text, size) {
        const t = createTemporaryQmlObject("import QtQuick; Text { textFormat: Text.PlainText }", test)
        t.font.pixelSize = size
        t.text = text
        return t.implicitWidth
    }

    function test_names_with_markup_are_shown_as_they_are() {
        const names = ["<b>gras.txt", "<i>a&lt;b<i>"]
        addFiles(names)
        const r = rows()
        for (let i = 0; i < names.length; ++i) {
            const shown = findChild(r[i], "ItemName")
            compare(shown.text, names[i])
            compare(shown.implicitWidth, plain_width(names[i], 13), names[i])
        }
    }

    // The toolkit's vertical scroll bar under `root`.
    function verticalBar(root) {
        for (let i = 0; i < root.children.length; ++i) {
            const child = root.children[i]
            if (child.policy !== undefined && child.orientation === Qt.Vertical)
                return child
            const found = verticalBar(child)
            if (found)
                return found
        }
        return null
    }

    // The remove button answers on the whole of its 22 × 22 px, the scroll bar included.
    function test_remove_button_answers_on_its_whole_area_data() {
        return [
            { tag: "rows that fit", count: 2 },
            { tag: "rows that overflow", count: 9 },
        ]
    }
    function test_remove_button_answers_on_its_whole_area(data) {
        const names = []
        for (let i = 0; i < data.count; ++i)
            names.push("f" + i)
        addFiles(names)
        const list = findChild(screen(), "SelectionList")
        const bar = verticalBar(part("SelectionSlot").item)
        compare(bar.visible, data.count > 3, "a scroll bar only while the rows overflow")
        if (bar.visible) {
            const bar_x = bar.mapToItem(list, 0, 0).x
            verify(bar_x >= list.width, "the bar lies beside the rows, not over them")
        }
        let remaining = data.count
        for (const [x, y] of [[21, 11], [21, 0], [21, 21], [0, 21]]) {
            const at = removeButton(0).mapToItem(list, x, y)
            mouseClick(list, at.x, at.y)
            waitRows()
            remaining -= 1
            compare(app.selected_items.count, remaining, "a click at " + x + ", " + y)
            if (remaining === 0)
                break
        }
    }

    // The icon takes the toolkit's text colour, as the picker's rows do, and follows it.
    function test_icon_follows_the_toolkit_text_colour() {
        addFiles(["a.txt"])
        const icon = findChild(rows()[0], "ItemIcon")
        const reference = createTemporaryQmlObject("import QtQuick.Controls; Label {}", rows()[0])
        compare(icon.color, reference.color)
        app.palette.windowText = "#123456"
        compare(reference.color, "#123456")
        compare(icon.color, "#123456")
    }

    function test_drop_joins_once_and_vanished_paths_add_nothing() {
        const path = Harness.make_file("once.txt", 3)
        verify(Harness.drop_files(app, [path]))
        verify(Harness.drop_files(app, [path]))
        compare(app.selected_items.count, 1)
        compare(app.selected_items.get(0).size, "3 o")
        const gone = Harness.make_file("gone.txt", 1)
        verify(Harness.remove_path(gone))
        verify(Harness.drop_files(app, [gone]))
        compare(app.selected_items.count, 1)
    }
}
