import QtQuick
import QtTest
import Kestrune as K
import KestruneTest

TestCase {
    id: test
    name: "Theme"
    when: windowShown
    // Shown, with room for a bar of its own to be clicked; the App has a window of its own.
    visible: true
    width: 400
    height: 56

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
            ["marked row", () => K.Palette.selection_background, "#dbe7ff", "#2a3f66"],
            ["selected tab label", () => K.Palette.selected_tab_text, "#ffffff", "#ffffff"],
            ["about card", () => K.Palette.about_background, "#ffffff", "#ffffff"],
            ["about name", () => K.Palette.about_name, "#1a1a1f", "#1a1a1f"],
            ["about version", () => K.Palette.about_version, "#4b5563", "#4b5563"],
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

    Component {
        id: bar_component
        K.TopBar {
            width: 400
        }
    }
    SignalSpy {
        id: toggled_spy
        signalName: "theme_toggled"
    }

    // The bar only reports the click: the palette changes where its owner applies it.
    function test_a_bar_of_its_own_reports_the_toggle_and_leaves_the_palette() {
        const bar = createTemporaryObject(bar_component, test)
        toggled_spy.target = bar
        toggled_spy.clear()
        mouseClick(findChild(bar, "ThemeToggle"))
        compare(toggled_spy.count, 1)
        verify(!K.Palette.dark_scheme)
        mouseClick(findChild(bar, "ThemeToggle"))
        compare(toggled_spy.count, 2)
        verify(!K.Palette.dark_scheme)
    }

    function test_a_screen_created_later_takes_the_current_scheme() {
        mouseClick(item("ThemeToggle"))
        app.current_screen = K.ScreenId.Info
        verify(screen() === null)
        app.current_screen = K.ScreenId.Main
        check(true)
    }

    function test_buttons_show_a_background_only_under_the_pointer() {
        const bar = createTemporaryObject(bar_component, test)
        const toggle = findChild(bar, "ThemeToggle")
        const info = findChild(bar, "InfoButton")
        mouseMove(bar, 2, 2)
        compare(toggle.color.a, 0)
        compare(info.color.a, 0)
        mouseMove(info, 16, 16)
        compare(String(info.color), "#ffffff")
        compare(toggle.color.a, 0)
    }

    function test_info_button_on_every_screen() {
        // Every screen, and two values that name none.
        for (const start of [K.ScreenId.Main, K.ScreenId.Password, K.ScreenId.Progress,
                             K.ScreenId.Result, K.ScreenId.Destination, K.ScreenId.Info, 6, -1]) {
            app.current_screen = start
            mouseClick(item("InfoButton"))
            compare(app.current_screen, K.ScreenId.Info, "from " + start)
            verify(item("InfoScreenSlot").item !== null)
        }
        app.picker_visible = true
        app.current_screen = K.ScreenId.Main
        verify(item("FilePickerSlot").item !== null)
        mouseClick(item("InfoButton"))
        compare(app.current_screen, K.ScreenId.Info)
        app.current_screen = K.ScreenId.Main
        verify(item("FilePickerSlot").item !== null)
    }

    function test_geometry_of_the_bar() {
        const bar = createTemporaryObject(bar_component, test)
        compare(bar.height, 56)
        const toggle = findChild(bar, "ThemeToggle")
        const info = findChild(bar, "InfoButton")
        compare(info.x + info.width, bar.width - 16)
        compare(info.x - (toggle.x + toggle.width), 8)
        compare(toggle.y, 16)
        compare(findChild(bar, "TopBarLine").y, 55)
    }

    function test_the_bar_spans_the_window() {
        const bar = item("TopBar")
        compare(bar.height, 56)
        compare(bar.width, app.width)
        compare(bar.y, 0)
        app.width = 1200
        waitForRendering(app.contentItem)
        compare(app.width, 1200)
        compare(bar.width, 1200)
        const info = item("InfoButton")
        compare(info.mapToItem(app.contentItem, info.width, 0).x, app.width - 16)
    }
}
