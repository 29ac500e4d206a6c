import QtQuick
import QtTest
import Kestrune as K
import KestruneTest

TestCase {
    id: test
    name: "Theme"
    when: windowShown

    property var app: null

    readonly property string light_icon: "M 12 3 A 9 9 0 0 0 12 21 Z"
    readonly property string dark_icon: "M 12 3 A 9 9 0 0 1 12 21 Z"

    function init() {
        app = Harness.start_app()
        tryVerify(() => app.visible)
        verify(Harness.drop_files(app, [Harness.make_file("x.txt", 1)]))
    }
    function cleanup() {
        K.Palette.dark_scheme = false
        Harness.release_app()
        app = null
    }

    function item(name) { return findChild(app, name) }
    function screen() { return item("MainScreenSlot").item }

    // Every palette-coloured element, with its light and dark colour.
    function samples() {
        const s = screen()
        return [
            ["window", () => app.color, "#f5f6f8", "#16171b"],
            ["top bar", () => item("TopBar").color, "#ffffff", "#1f2126"],
            ["top bar line", () => item("TopBarLine").color, "#d1d5db", "#33353b"],
            ["top bar title", () => item("TopBarTitle").color, "#1a1a1f", "#e8e9ed"],
            ["screen", () => s.color, "#f5f6f8", "#16171b"],
            ["card", () => findChild(s, "EncryptCard").color, "#ffffff", "#1f2126"],
            ["card border", () => findChild(s, "EncryptCard").border.color, "#d1d5db", "#33353b"],
            ["drop zone", () => findChild(s, "DropZone").color, "#ffffff", "#1f2126"],
            ["header", () => findChild(s, "SelectionHeader").color, "#6b7280", "#9ca3af"],
            ["name", () => findChild(s, "ItemName").color, "#1a1a1f", "#e8e9ed"],
            ["size", () => findChild(s, "ItemSize").color, "#6b7280", "#9ca3af"],
            ["remove glyph", () => findChild(s, "RemoveGlyph").color, "#dc2626", "#f87171"],
            ["accent", () => K.Palette.accent, "#2563eb", "#588cff"],
            ["success", () => K.Palette.success, "#16a34a", "#34d399"],
        ]
    }

    function check(dark) {
        for (const [label, read, light_value, dark_value] of samples())
            compare(String(read()), dark ? dark_value : light_value, label)
        compare(item("TopBar").theme_icon, dark ? dark_icon : light_icon)
        compare(Harness.bridge_dark_scheme(), dark)
    }

    function test_toggle_recolours_everything_at_once() {
        check(false)
        const button = findChild(screen(), "BrowseButton")
        const button_colour = String(button.palette.button)
        const button_text = String(button.palette.buttonText)
        const icon_colour = String(findChild(screen(), "ItemIcon").color)
        mouseClick(item("ThemeToggle"))
        verify(K.Palette.dark_scheme)
        check(true)
        compare(String(button.palette.button), button_colour)
        compare(String(button.palette.buttonText), button_text)
        compare(String(findChild(screen(), "ItemIcon").color), icon_colour)
        mouseClick(item("ThemeToggle"))
        check(false)
    }

    function test_a_screen_created_later_takes_the_current_scheme() {
        mouseClick(item("ThemeToggle"))
        app.current_screen = 5
        verify(screen() === null)
        app.current_screen = 0
        check(true)
    }

    function test_buttons_show_a_background_only_under_the_pointer() {
        const toggle = item("ThemeToggle")
        const info = item("InfoButton")
        mouseMove(app.contentItem, 300, 300)
        compare(toggle.color.a, 0)
        compare(info.color.a, 0)
        mouseMove(info, 16, 16)
        compare(String(info.color), "#ffffff")
        compare(toggle.color.a, 0)
    }

    function test_info_button_on_every_screen() {
        for (const start of [0, 1, 2, 3, 4, 5, 6, -1]) {
            app.current_screen = start
            mouseClick(item("InfoButton"))
            compare(app.current_screen, 5, "from " + start)
            verify(item("InfoScreenSlot").item !== null)
        }
        app.picker_visible = true
        app.current_screen = 0
        verify(item("FilePickerSlot").item !== null)
        mouseClick(item("InfoButton"))
        compare(app.current_screen, 5)
        app.current_screen = 0
        verify(item("FilePickerSlot").item !== null)
    }

    function test_geometry_of_the_bar() {
        const bar = item("TopBar")
        compare(bar.height, 56)
        compare(bar.width, app.width)
        const toggle = item("ThemeToggle")
        const info = item("InfoButton")
        compare(info.x + info.width, app.width - 16)
        compare(info.x - (toggle.x + toggle.width), 8)
        compare(toggle.y, 16)
        compare(item("TopBarLine").y, 55)
    }
}
