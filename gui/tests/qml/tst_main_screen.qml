import QtQuick
import QtQuick.Layouts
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
        id: screen_component

        MainScreen {
            width: host.width
            height: host.height
        }
    }
    // The selection as the bridge publishes it: path, name, size, is_dir.
    Component {
        id: items_component

        ListModel {}
    }
    Component {
        id: spy_component

        SignalSpy {}
    }

    // The rows a selection list shows, by index.
    function rows_of(list) {
        let out = []
        const children = list.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (child.index !== undefined && child.visible)
                out[child.index] = child
        }
        return out
    }

    // The toolkit's vertical scroll bar under `root`.
    function vertical_bar(root) {
        for (let i = 0; i < root.children.length; ++i) {
            const child = root.children[i]
            if (child.policy !== undefined && child.orientation === Qt.Vertical)
                return child
            const found = vertical_bar(child)
            if (found)
                return found
        }
        return null
    }

    // The screen created alone, over a selection the test fills and empties as the bridge would.
    TestCase {
        id: test

        name: "MainScreen"
        when: windowShown

        property var items: null

        function cleanup() {
            items = null
        }

        // A new screen over an empty selection; a removal it reports takes the row out, as the
        // bridge does for an index inside the selection.
        function make(props) {
            items = createTemporaryObject(items_component, test)
            const screen = createTemporaryObject(screen_component, host,
                                                 Object.assign({items: items}, props || {}))
            verify(screen)
            screen.remove_item.connect(index => {
                if (index >= 0 && index < items.count)
                    items.remove(index)
            })
            waitForRendering(screen)
            return screen
        }
        function spy(screen, signal_name) {
            return createTemporaryObject(spy_component, test,
                                         {target: screen, signalName: signal_name})
        }
        function part(screen, name) { return findChild(screen, name) }
        function rows(screen) { return rows_of(findChild(screen, "SelectionList")) }
        function removeButton(screen, i) { return findChild(rows(screen)[i], "RemoveButton") }
        function add(screen, names, is_dir) {
            for (let i = 0; i < names.length; ++i)
                items.append({path: "/home/u/" + names[i], name: names[i],
                              size: is_dir ? "" : 10 * (i + 1) + " o", is_dir: !!is_dir})
            waitRows(screen)
        }
        // Rows and layouts follow the model at the next polish.
        function waitRows(screen) {
            tryVerify(() => {
                const list = findChild(screen, "SelectionList")
                return list !== null && rows(screen).filter(r => r !== undefined).length === items.count
            })
        }

        function test_cards_data() {
            return [
                { tag: "encrypt", card: "EncryptCard", raised: "encrypt_clicked",
                  other: "decrypt_clicked" },
                { tag: "decrypt", card: "DecryptCard", raised: "decrypt_clicked",
                  other: "encrypt_clicked" },
            ]
        }
        function test_cards(data) {
            const screen = make()
            const raised = spy(screen, data.raised)
            const other = spy(screen, data.other)
            mouseClick(part(screen, data.card))
            compare(raised.count, 1)
            // Each click reports again.
            mouseClick(part(screen, data.card))
            compare(raised.count, 2)
            compare(other.count, 0)
        }

        function test_press_released_outside_a_card_raises_nothing() {
            const screen = make()
            const spies = ["encrypt_clicked", "decrypt_clicked", "browse_clicked", "remove_item"]
                .map(s => spy(screen, s))
            const card = part(screen, "EncryptCard")
            mousePress(card, 10, 10)
            mouseMove(card, card.width + 40, 10)
            mouseRelease(card, card.width + 40, 10)
            mouseClick(card, 10, 10, Qt.RightButton)
            for (const s of spies)
                compare(s.count, 0, s.signalName)
        }

        function test_browse_button() {
            const screen = make()
            for (const width of [700, 900, 1400]) {
                screen.width = width
                waitForRendering(screen)
                const button = part(screen, "BrowseButton")
                const zone = part(screen, "DropZone")
                compare(button.width, 160, "width at " + width)
                compare(button.mapToItem(zone, 0, 0).x, 0, "left edge at " + width)
            }
            const browse = spy(screen, "browse_clicked")
            mouseClick(part(screen, "BrowseButton"))
            compare(browse.count, 1)
        }

        function test_panel_comes_with_the_first_row_and_goes_with_the_last() {
            const screen = make()
            verify(part(screen, "SelectionSlot").item === null)
            const zone_y = part(screen, "DropZone").y
            const screen_min = screen.Layout.minimumHeight

            add(screen, ["one.txt"])
            const panel = part(screen, "SelectionSlot").item
            verify(panel !== null)
            compare(panel.height, 150)
            compare(findChild(panel, "SelectionHeader").text, "Sélection actuelle (1 élément(s))")
            tryCompare(part(screen, "DropZone"), "y", zone_y + 174)
            compare(screen.Layout.minimumHeight, screen_min + 174)

            add(screen, ["two.txt", "three.txt"])
            compare(findChild(panel, "SelectionHeader").text, "Sélection actuelle (3 élément(s))")
            for (let i = 2; i >= 0; --i) {
                mouseClick(removeButton(screen, i))
                waitRows(screen)
            }
            compare(items.count, 0)
            verify(part(screen, "SelectionSlot").item === null)
            tryCompare(part(screen, "DropZone"), "y", zone_y)
            compare(screen.Layout.minimumHeight, screen_min)
        }

        function test_row_geometry_and_glyphs() {
            const screen = make()
            add(screen, ["dossier"], true)
            add(screen, ["un nom de fichier vraiment très long ".repeat(6) + ".txt"])
            const r = rows(screen)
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
            compare(removeButton(screen, 1).x, row.width - 22)
            compare(removeButton(screen, 1).y, 0)
        }

        function test_remove_semantics() {
            const screen = make()
            const removals = spy(screen, "remove_item")
            add(screen, ["a", "b", "c", "d"])
            // Right click, a release off the button, a click on the name: nothing.
            mouseClick(removeButton(screen, 0), 11, 11, Qt.RightButton)
            const button = removeButton(screen, 0)
            mousePress(button, 11, 11)
            mouseMove(button, 60, 11)
            mouseRelease(button, 60, 11)
            mouseClick(findChild(rows(screen)[0], "ItemName"))
            compare(removals.count, 0)
            compare(items.count, 4)
            // Two quick clicks: the item at that place, then the one that moved up into it.
            const list = findChild(screen, "SelectionList")
            const at = removeButton(screen, 1).mapToItem(list, 11, 11)
            mouseClick(list, at.x, at.y)
            // The row that moved up takes that place at the list's next layout pass.
            tryVerify(() => list.itemAt(at.x, at.y + list.contentY) === rows(screen)[1])
            mouseClick(list, at.x, at.y)
            compare(removals.count, 2)
            compare(removals.signalArguments[0][0], 1)
            compare(removals.signalArguments[1][0], 1)
            compare(items.count, 2)
            compare(items.get(0).name, "a")
            compare(items.get(1).name, "d")
        }

        // The natural width of `text` drawn as plain text at `size` px.
        function plain_width(text, size) {
            const t = createTemporaryQmlObject("import QtQuick; Text { textFormat: Text.PlainText }",
                                               test)
            t.font.pixelSize = size
            t.text = text
            return t.implicitWidth
        }

        function test_names_with_markup_are_shown_as_they_are() {
            const screen = make()
            const names = ["<b>gras.txt", "<i>a&lt;b<i>"]
            add(screen, names)
            const r = rows(screen)
            for (let i = 0; i < names.length; ++i) {
                const shown = findChild(r[i], "ItemName")
                compare(shown.text, names[i])
                compare(shown.implicitWidth, plain_width(names[i], 13), names[i])
            }
        }

        // The remove button answers on the whole of its 22 × 22 px, the scroll bar included.
        function test_remove_button_answers_on_its_whole_area_data() {
            return [
                { tag: "rows that fit", count: 2 },
                { tag: "rows that overflow", count: 9 },
            ]
        }
        function test_remove_button_answers_on_its_whole_area(data) {
            const screen = make()
            const names = []
            for (let i = 0; i < data.count; ++i)
                names.push("f" + i)
            add(screen, names)
            const list = findChild(screen, "SelectionList")
            const bar = vertical_bar(part(screen, "SelectionSlot").item)
            compare(bar.visible, data.count > 3, "a scroll bar only while the rows overflow")
            if (bar.visible) {
                const bar_x = bar.mapToItem(list, 0, 0).x
                verify(bar_x >= list.width, "the bar lies beside the rows, not over them")
            }
            let remaining = data.count
            for (const [x, y] of [[21, 11], [21, 0], [21, 21], [0, 21]]) {
                const at = removeButton(screen, 0).mapToItem(list, x, y)
                mouseClick(list, at.x, at.y)
                waitRows(screen)
                remaining -= 1
                compare(items.count, remaining, "a click at " + x + ", " + y)
                if (remaining === 0)
                    break
            }
        }

        function find_text(item, text) {
            if (item.text === text)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = find_text(item.children[i], text)
                if (found)
                    return found
            }
            return null
        }

        // At the screen's narrowest, each card's texts lie whole inside its border, clear of it.
        function test_card_texts_stay_inside_the_cards_at_the_minimum_width_data() {
            return [
                {tag: "encryption heading", card: "EncryptCard", text: "🔒  Chiffrer"},
                {tag: "encryption subtitle", card: "EncryptCard",
                 text: "Protéger des fichiers ou dossiers"},
                {tag: "decryption heading", card: "DecryptCard", text: "🔓  Déchiffrer"},
                {tag: "decryption subtitle", card: "DecryptCard", text: "Restituer une archive .enc"},
            ]
        }
        function test_card_texts_stay_inside_the_cards_at_the_minimum_width(data) {
            const screen = make()
            screen.width = screen.Layout.minimumWidth
            waitForRendering(screen)
            const card = findChild(screen, data.card)
            const text = find_text(card, data.text)
            verify(text !== null)
            verify(!text.truncated, "the whole text shows")
            const left = text.mapToItem(card, (text.width - text.contentWidth) / 2, 0).x
            const right = left + text.contentWidth
            const clearance = card.border.width + 4
            verify(left >= clearance, "left edge at " + left)
            verify(right <= card.width - clearance, "right edge at " + right + " of " + card.width)
        }
    }

    // The screen inside the real window: what its signals become, and the bridge's selection.
    TestCase {
        name: "MainScreenInApp"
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
        function rows() { return rows_of(findChild(screen(), "SelectionList")) }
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

        function test_browse_opens_the_picker() {
            let log = []
            app.picker_open.connect(() => log.push("picker_open " + app.picker_visible))
            mouseClick(part("BrowseButton"))
            compare(log, ["picker_open true"])
            verify(findChild(app, "FilePickerSlot").item !== null)
            verify(findChild(app, "MainScreenSlot").item === null)
        }

        function test_the_window_minimum_follows_the_panel() {
            const screen_min = screen().Layout.minimumHeight
            const window_min = app.minimumHeight
            compare(window_min, 56 + screen_min)
            addFiles(["one.txt"])
            tryCompare(app, "minimumHeight", window_min + 174)
            mouseClick(removeButton(0))
            waitRows()
            compare(app.selected_items.count, 0)
            tryCompare(app, "minimumHeight", window_min)
        }

        function test_a_removal_reaches_the_bridge() {
            addFiles(["a", "b", "c"])
            mouseClick(removeButton(1))
            waitRows()
            compare(app.selected_items.count, 2)
            compare(app.selected_items.get(0).name, "a")
            compare(app.selected_items.get(1).name, "c")
            // The bridge ignores indices outside the selection.
            app.remove_selected_item(-1)
            app.remove_selected_item(2)
            compare(app.selected_items.count, 2)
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
}
