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

    // The colour roles, written out independently of the application's palette.
    readonly property var light: ({
        accent: "#2563EB", window_background: "#F5F6F8", border: "#D1D5DB",
        text_primary: "#1A1A1F", text_secondary: "#6B7280", card_background: "#FFFFFF"})
    readonly property var dark: ({
        accent: "#588CFF", window_background: "#16171B", border: "#33353B",
        text_primary: "#E8E9ED", text_secondary: "#9CA3AF", card_background: "#1F2126"})

    Component {
        id: screen_component

        InfoScreen {
            width: host.width
            height: host.height
        }
    }

    Component {
        id: emptyModel

        ListModel {}
    }

    Component {
        id: componentsModel

        ListModel {
            ListElement { licence: "Zlib"; name: "zlib 1:1.2.13" }
            ListElement { licence: "MIT"; name: "libexpat1 2.5.0-1" }
            ListElement { licence: "MIT"; name: "libffi8 3.4.4-1" }
            ListElement { licence: "LGPL-3.0-only"; name: "libfin 2.0" }
        }
    }

    Component {
        id: spy_component

        SignalSpy {}
    }

    // Items created by a ListView for its rows, in model order.
    function rows_of(list, name) {
        let rows = []
        const children = list.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            if (children[i].objectName === name && children[i].visible)
                rows.push(children[i])
        }
        rows.sort((a, b) => a.index - b.index)
        return rows
    }

    // The screen created alone, with the inputs App passes on from start-up.
    TestCase {
        id: test

        name: "InfoScreen"
        when: windowShown

        function cleanup() {
            K.Palette.dark_scheme = false
        }

        // A new screen, in the dark scheme when `dark`; `inputs` replace the built-in ones.
        function make(dark, inputs) {
            K.Palette.dark_scheme = !!dark
            const props = Object.assign(Harness.info_inputs(), {engine_version: "2.1.0"},
                                        inputs || {})
            const screen = createTemporaryObject(screen_component, host, props)
            verify(screen)
            waitForRendering(screen)
            return screen
        }

        function shown_view(screen) {
            const names = ["LicenceListView", "LicenceTextsView", "AppLicenceView"]
            let shown = []
            for (const n of names) {
                if (findChild(screen, n + "Slot").item)
                    shown.push(n)
            }
            compare(shown.length, 1, "exactly one view at a time: " + shown)
            return shown[0]
        }

        function click(screen, name) {
            const item = findChild(screen, name)
            verify(item, name)
            mouseClick(item)
            waitForRendering(screen)
        }

        function compare_colour(actual, expected, what) {
            verify(Qt.colorEqual(actual, expected), what + ": " + actual + " instead of " + expected)
        }

        function test_opens_on_licences_with_list() {
            const screen = make()
            compare(screen.info_tab, 0)
            compare(screen.licence_texts_open, false)
            compare(shown_view(screen), "LicenceListView")

            const list = findChild(screen, "LicenceList")
            const count = screen.library_licences.count
            verify(count > 0)
            compare(list.count, count)
            compare(findChild(screen, "LicenceListIntroduction").text,
                    "Composants tiers utilisés par cette application et leur licence respective ("
                    + count + " composants, liste générée automatiquement à la compilation).")
            compare(list.contentY, list.originY)
            const first = rows_of(list, "LicenceRow")[0]
            compare(first.index, 0)
            compare(first.y, 0)
            compare(findChild(first, "LicenceRowName").text, screen.library_licences.get(0).name)
            compare(findChild(first, "LicenceRowLicence").text,
                    screen.library_licences.get(0).licence)
            // Only the rows in view (and the view's small cache) exist.
            verify(rows_of(list, "LicenceRow").length < Math.min(count, 60))
        }

        function test_tabs_switch_views_and_colours_data() {
            return [{tag: "light", dark: false}, {tag: "dark", dark: true}]
        }

        function test_tabs_switch_views_and_colours(data) {
            const screen = make(data.dark)
            const back = createTemporaryObject(spy_component, host,
                                               {target: screen, signalName: "back_clicked"})
            const P = data.dark ? dark : light
            const tabs = [findChild(screen, "LicencesTab"), findChild(screen, "AppLicenceTab")]
            const check_tabs = selected => {
                for (let i = 0; i < 2; ++i) {
                    const on = i === selected
                    const label = findChild(tabs[i], "InfoTabLabel")
                    compare_colour(tabs[i].color, on ? P.accent : P.card_background,
                                   tabs[i].objectName + " fill")
                    compare_colour(tabs[i].border.color, P.border, tabs[i].objectName + " border")
                    compare(tabs[i].border.width, 1)
                    compare_colour(label.color, on ? "#FFFFFF" : P.text_primary,
                                   tabs[i].objectName + " label")
                }
            }
            compare(findChild(tabs[0], "InfoTabLabel").text, "Licences")
            compare(findChild(tabs[1], "InfoTabLabel").text, "Licence de l'application")
            check_tabs(0)

            click(screen, "AppLicenceTab")
            compare(screen.info_tab, 1)
            compare(shown_view(screen), "AppLicenceView")
            check_tabs(1)
            click(screen, "AppLicenceTab")
            compare(screen.info_tab, 1)
            compare(shown_view(screen), "AppLicenceView")

            click(screen, "LicencesTab")
            compare(screen.info_tab, 0)
            compare(shown_view(screen), "LicenceListView")
            check_tabs(0)
            // The tabs never leave the screen.
            compare(back.count, 0)
        }

        function test_full_texts_survive_a_tab_switch() {
            const screen = make()
            click(screen, "FullTextsButton")
            compare(screen.licence_texts_open, true)
            compare(shown_view(screen), "LicenceTextsView")

            click(screen, "AppLicenceTab")
            compare(shown_view(screen), "AppLicenceView")
            click(screen, "LicencesTab")
            compare(shown_view(screen), "LicenceTextsView")
            const list = findChild(screen, "LicenceTextsList")
            compare(list.contentY, list.originY)
            compare(rows_of(list, "LicenceParagraph")[0].index, 0)

            click(screen, "BackToListButton")
            compare(screen.licence_texts_open, false)
            compare(screen.info_tab, 0)
            compare(shown_view(screen), "LicenceListView")
        }

        function test_back_reports_each_click() {
            const screen = make()
            const back = createTemporaryObject(spy_component, host,
                                               {target: screen, signalName: "back_clicked"})
            click(screen, "InfoBackButton")
            click(screen, "InfoBackButton")
            compare(back.count, 2)
        }

        function test_engine_line_only_with_a_version() {
            const screen = make()
            const header = findChild(screen, "InfoHeader")
            const header_end = header.mapToItem(screen, 0, header.height).y
            const line = findChild(screen, "EngineVersionLine")
            verify(line)
            compare(line.text, "Moteur cryptographique (kestrune_core) v2.1.0")
            compare(line.font.pixelSize, 12)
            const with_line = findChild(screen, "AboutCard").mapToItem(screen, 0, 0).y
            compare(header.mapToItem(screen, 0, 0).y, 32)
            compare(line.mapToItem(screen, 0, 0).y, header_end + 16)
            compare(with_line, header_end + 16 + line.height + 16)

            screen.engine_version = ""
            waitForRendering(screen)
            verify(findChild(screen, "EngineVersionLine") === null)
            const about_y = findChild(screen, "AboutCard").mapToItem(screen, 0, 0).y
            compare(about_y, header_end + 16)
        }

        function test_empty_component_list() {
            const screen = make(false, {library_licences: createTemporaryObject(emptyModel, test)})
            const list = findChild(screen, "LicenceList")
            tryCompare(list, "count", 0)
            compare(findChild(screen, "LicenceListIntroduction").text,
                    "Composants tiers utilisés par cette application et leur licence respective ("
                    + "0 composants, liste générée automatiquement à la compilation).")
            compare(rows_of(list, "LicenceRow").length, 0)
            click(screen, "FullTextsButton")
            compare(shown_view(screen), "LicenceTextsView")
        }

        function test_rows_stack_as_two_line_cards() {
            const screen = make(false,
                                {library_licences: createTemporaryObject(componentsModel, test)})
            const list = findChild(screen, "LicenceList")
            tryCompare(list, "count", 4)
            waitForRendering(screen)
            const rows = rows_of(list, "LicenceRow")
            compare(rows.length, 4)
            const name = findChild(rows[0], "LicenceRowName")
            const licence = findChild(rows[0], "LicenceRowLicence")
            const two_lines = 10 + name.height + 2 + licence.height + 10
            compare(name.font.pixelSize, 13)
            compare(name.font.weight, Font.DemiBold)
            compare(licence.font.pixelSize, 12)
            compare(name.text, "zlib 1:1.2.13")
            compare(licence.text, "Zlib")
            compare(name.mapToItem(rows[0], 0, 0).x, 10)
            compare(name.mapToItem(rows[0], 0, 0).y, 10)
            compare(licence.mapToItem(rows[0], 0, 0).y, 10 + name.height + 2)

            for (let i = 0; i < rows.length; ++i) {
                const row = rows[i]
                compare(row.width, list.width)
                compare(row.radius, 8)
                compare(row.border.width, 1)
                // Neighbouring cards touch.
                compare(row.y, i === 0 ? 0 : rows[i - 1].y + rows[i - 1].height)
                compare(row.height, two_lines)
            }
        }

        // A line longer than the row (a long name, a licence expression like D-Bus's) wraps
        // inside the row's inner edges instead of running past them, and the row grows to hold it.
        function test_long_row_texts_wrap_inside_the_row_data() {
            return [
                {tag: "name", role: "name", line: "LicenceRowName",
                 text: "composant-au-nom-vraiment-très-long ".repeat(8)},
                {tag: "licence", role: "licence", line: "LicenceRowLicence",
                 text: "(GPL-2.0-or-later OR (AFL-2.1 AND MIT AND Tcl-BSDish)) AND ".repeat(4)
                       + "BSD-3-Clause"},
                {tag: "unbroken licence", role: "licence", line: "LicenceRowLicence",
                 text: "LicenceRef-".repeat(40)},
            ]
        }
        function test_long_row_texts_wrap_inside_the_row(data) {
            const model = createTemporaryObject(componentsModel, test)
            model.setProperty(0, data.role, data.text)
            const screen = make(false, {library_licences: model})
            const list = findChild(screen, "LicenceList")
            tryCompare(list, "count", 4)
            waitForRendering(screen)
            const rows = rows_of(list, "LicenceRow")
            const row = rows[0]
            const line = findChild(row, data.line)
            verify(line.implicitWidth > row.width, "the text is longer than the row")
            verify(line.lineCount > 1)
            compare(line.x, 10)
            compare(line.width, row.width - 20)
            verify(line.contentWidth <= line.width, line.contentWidth + " > " + line.width)
            verify(row.height > rows[3].height)
            verify(line.y + line.height <= row.height)
            verify(row.x + row.width <= list.width)
        }

        function test_paragraphs_are_8_apart() {
            const screen = make()
            click(screen, "FullTextsButton")
            const list = findChild(screen, "LicenceTextsList")
            verify(screen.licence_texts.count > 1000)
            compare(list.count, screen.licence_texts.count)
            const rows = rows_of(list, "LicenceParagraph")
            verify(rows.length > 1)
            // Only the paragraphs in view (and the view's small cache) exist.
            verify(rows.length < 100, rows.length + " rows created")
            for (let i = 0; i < rows.length; ++i) {
                const text = findChild(rows[i], "LicenceParagraphText")
                compare(rows[i].width, list.width)
                compare(text.x, 0)
                compare(text.y, 0)
                compare(text.width, list.width - 12)
                compare(text.text, screen.licence_texts.get(rows[i].index).text)
                compare(rows[i].height, text.height + 8)
                if (i > 0)
                    compare(rows[i].y, rows[i - 1].y + rows[i - 1].height)
            }
        }

        function test_colours_data() {
            return [{tag: "light", dark: false}, {tag: "dark", dark: true}]
        }

        function test_colours(data) {
            const screen = make(data.dark)
            const P = data.dark ? dark : light
            compare_colour(screen.color, P.window_background, "background")
            compare_colour(findChild(screen, "InfoTitle").color, P.text_primary, "title")
            compare_colour(findChild(screen, "EngineVersionLine").color, P.text_secondary,
                           "engine line")
            const card = findChild(screen, "AboutCard")
            compare_colour(card.color, "#FFFFFF", "about card")
            compare_colour(card.border.color, P.border, "about card border")
            compare_colour(findChild(screen, "LicenceListIntroduction").color, P.text_secondary,
                           "list introduction")
            const row = rows_of(findChild(screen, "LicenceList"), "LicenceRow")[0]
            compare_colour(row.color, P.card_background, "row fill")
            compare_colour(row.border.color, P.border, "row border")
            compare_colour(findChild(row, "LicenceRowName").color, P.text_primary, "row name")
            compare_colour(findChild(row, "LicenceRowLicence").color, P.accent, "row licence")

            click(screen, "FullTextsButton")
            const paragraph = rows_of(findChild(screen, "LicenceTextsList"), "LicenceParagraph")[0]
            compare_colour(findChild(paragraph, "LicenceParagraphText").color, P.text_secondary,
                           "paragraph")

            click(screen, "AppLicenceTab")
            compare_colour(findChild(screen, "AppLicenceIntroduction").color, P.text_secondary,
                           "application licence introduction")
            compare_colour(findChild(screen, "AppLicenceNotice").color, P.text_primary,
                           "application licence notice")

            // The scheme switched while the screen is shown recolours it at once.
            K.Palette.dark_scheme = !data.dark
            waitForRendering(screen)
            const Q = data.dark ? light : dark
            compare_colour(screen.color, Q.window_background, "background after the switch")
            compare_colour(findChild(screen, "InfoTitle").color, Q.text_primary,
                           "title after the switch")
            compare_colour(findChild(screen, "AppLicenceNotice").color, Q.text_primary,
                           "notice after the switch")
            compare_colour(findChild(screen, "AppLicenceTab").color, Q.accent,
                           "tab after the switch")
            compare_colour(card.color, "#FFFFFF", "about card after the switch")
            compare_colour(card.border.color, Q.border, "about card border after the switch")
        }

        function test_layout_follows_the_width_data() {
            return [{tag: "default", width: 900}, {tag: "wide", width: 1300},
                    {tag: "narrow", width: 700}]
        }

        function test_layout_follows_the_width(data) {
            const screen = make(false, {width: data.width})
            const W = screen.width
            const at = name => findChild(screen, name).mapToItem(screen, 0, 0)

            compare(at("InfoTitle").x, 32)
            const back = findChild(screen, "InfoBackButton")
            compare(at("InfoBackButton").x + back.width, W - 32)

            const card = findChild(screen, "AboutCard")
            compare(at("AboutCard").x, 32)
            compare(card.width, 170)
            compare(card.height, 96)
            compare(card.radius, 10)
            const panel = findChild(card, "AboutPanel")
            compare(panel.x, 6)
            compare(panel.y, 4)
            compare(panel.width, 158)
            compare(panel.height, 88)

            const row = findChild(screen, "InfoTabRow")
            const tabs = [findChild(screen, "LicencesTab"), findChild(screen, "AppLicenceTab")]
            compare(row.height, 32)
            compare(row.width, W - 64)
            const extra = row.width - tabs[0].natural_width - tabs[1].natural_width - 8
            for (const tab of tabs) {
                compare(tab.height, 32)
                compare(tab.radius, 6)
                fuzzyCompare(tab.width, tab.natural_width + extra / 2, 0.01)
                const label = findChild(tab, "InfoTabLabel")
                fuzzyCompare(label.x, (tab.width - label.width) / 2, 0.01)
            }
            fuzzyCompare(tabs[1].x, tabs[0].width + 8, 0.01)
            fuzzyCompare(tabs[1].x + tabs[1].width, row.width, 0.01)
            verify(tabs[1].width > tabs[0].width)

            // The view takes every pixel the column leaves.
            for (const tab of ["LicencesTab", "AppLicenceTab"]) {
                click(screen, tab)
                const slot = findChild(screen, shown_view(screen) + "Slot")
                compare(at(shown_view(screen) + "Slot").x, 32)
                compare(slot.width, W - 64)
                compare(at(shown_view(screen) + "Slot").y, row.mapToItem(screen, 0, 0).y + 32 + 16)
                compare(at(shown_view(screen) + "Slot").y + slot.height, screen.height - 32)
                compare(slot.item.height, slot.height)
            }
        }

        function test_application_licence_scrolls_to_its_last_line() {
            const screen = make()
            click(screen, "AppLicenceTab")
            const view = findChild(screen, "AppLicenceView")
            const area = findChild(view, "AppLicenceArea")
            const intro = findChild(view, "AppLicenceIntroduction")
            const notice = findChild(view, "AppLicenceNotice")
            verify(view.clip)
            compare(intro.text, "Kestrune est distribué sous la licence MIT reproduite ci-dessous. "
                    + "Chaque composant garde sa propre licence, listée sous « Licences ».")
            compare(notice.text, screen.app_licence_text)
            verify(screen.app_licence_text.length > 0)
            compare(intro.width, view.width - 12)
            compare(notice.width, view.width - 12)
            compare(intro.y, 0)
            compare(notice.y, intro.height + 14)
            compare(area.contentY, 0)
            compare(area.contentWidth, view.width)
            compare(area.contentHeight, Math.max(view.height, intro.height + 14 + notice.height))

            if (area.contentHeight > area.height) {
                area.contentY = area.contentHeight - area.height
                const last_line = notice.mapToItem(view, 0, notice.height).y
                compare(last_line, view.height)
            }

            // An empty notice leaves the introduction alone.
            screen.app_licence_text = ""
            waitForRendering(screen)
            compare(notice.text, "")
            compare(area.contentHeight, Math.max(view.height, intro.height + 14 + notice.height))
        }
    }

    // The screen inside the real window, reached from the top bar, with what start-up wrote.
    TestCase {
        name: "InfoScreenInApp"
        when: windowShown

        function cleanup() {
            Harness.release_app()
            K.Palette.dark_scheme = false
        }

        // Opens the information screen from the top bar, in the dark scheme when `dark`.
        function open_info(dark) {
            const app = Harness.start_app()
            if (K.Palette.dark_scheme !== !!dark)
                toggle_scheme(app)
            compare(K.Palette.dark_scheme, !!dark)
            mouseClick(findChild(app, "InfoButton"))
            compare(app.current_screen, K.ScreenId.Info)
            tryVerify(() => screen_of(app) !== null)
            waitForRendering(app.contentItem)
            return app
        }

        function screen_of(app) {
            return findChild(app, "InfoScreenSlot").item
        }

        function toggle_scheme(app) {
            const toggle = findChild(app, "ThemeToggle")
            verify(toggle, "the top bar's theme toggle")
            mouseClick(toggle)
            waitForRendering(app.contentItem)
        }

        function shown_view(app) {
            const names = ["LicenceListView", "LicenceTextsView", "AppLicenceView"]
            let shown = []
            for (const n of names) {
                if (findChild(screen_of(app), n + "Slot").item)
                    shown.push(n)
            }
            compare(shown.length, 1, "exactly one view at a time: " + shown)
            return shown[0]
        }

        function click(app, name) {
            const item = findChild(screen_of(app), name)
            verify(item, name)
            mouseClick(item)
            waitForRendering(app.contentItem)
        }

        function compare_colour(actual, expected, what) {
            verify(Qt.colorEqual(actual, expected), what + ": " + actual + " instead of " + expected)
        }

        function test_shows_what_start_up_wrote() {
            const app = open_info()
            const screen = screen_of(app)
            compare(app.engine_version, "2.1.0")
            compare(findChild(screen, "EngineVersionLine").text,
                    "Moteur cryptographique (kestrune_core) v2.1.0")
            verify(app.library_licences.count > 0)
            compare(findChild(screen, "LicenceList").count, app.library_licences.count)
            verify(app.app_licence_text.length > 0)
            compare(findChild(screen, "AppLicenceNotice"), null)
            click(app, "AppLicenceTab")
            compare(findChild(screen, "AppLicenceNotice").text, app.app_licence_text)
            click(app, "LicencesTab")
            click(app, "FullTextsButton")
            verify(app.licence_texts.count > 1000)
            compare(findChild(screen, "LicenceTextsList").count, app.licence_texts.count)
            // The screen fills the window below the top bar, whatever its width.
            for (const width of [900, 1300, 700]) {
                app.width = width
                waitForRendering(app.contentItem)
                compare(screen.width, app.width)
                compare(screen.height, app.height - 56)
            }
        }

        function test_back_then_info_shows_the_list_again() {
            const app = open_info()
            click(app, "FullTextsButton")
            click(app, "AppLicenceTab")
            click(app, "InfoBackButton")
            compare(app.current_screen, K.ScreenId.Main)
            tryVerify(() => screen_of(app) === null)

            mouseClick(findChild(app, "InfoButton"))
            tryVerify(() => screen_of(app) !== null)
            const screen = screen_of(app)
            compare(screen.info_tab, 0)
            compare(screen.licence_texts_open, false)
            compare(shown_view(app), "LicenceListView")
        }

        function test_info_button_from_every_screen_data() {
            return [
                {tag: "start", screen: K.ScreenId.Main, picker: false},
                {tag: "picker", screen: K.ScreenId.Main, picker: true},
                {tag: "password", screen: K.ScreenId.Password, picker: false},
                {tag: "progress", screen: K.ScreenId.Progress, picker: false},
                {tag: "result", screen: K.ScreenId.Result, picker: false},
                {tag: "destination", screen: K.ScreenId.Destination, picker: false},
            ]
        }

        function test_info_button_from_every_screen(data) {
            const app = Harness.start_app()
            app.picker_visible = data.picker
            app.current_screen = data.screen
            waitForRendering(app.contentItem)
            mouseClick(findChild(app, "InfoButton"))
            compare(app.current_screen, K.ScreenId.Info)
            tryVerify(() => screen_of(app) !== null)
            compare(shown_view(app), "LicenceListView")
            // Pressed again while shown, it changes nothing.
            click(app, "FullTextsButton")
            mouseClick(findChild(app, "InfoButton"))
            compare(screen_of(app).licence_texts_open, true)
            compare(shown_view(app), "LicenceTextsView")
        }

        function test_screenshots_data() {
            return [
                {tag: "list-light", view: "list", dark: false},
                {tag: "texts-light", view: "texts", dark: false},
                {tag: "app-light", view: "app", dark: false},
                {tag: "list-dark", view: "list", dark: true},
                {tag: "texts-dark", view: "texts", dark: true},
                {tag: "app-dark", view: "app", dark: true},
            ]
        }

        // Renders the three views in both schemes into the screenshot folder, for a look by eye.
        function test_screenshots(data) {
            const app = open_info(data.dark)
            if (data.view === "texts")
                click(app, "FullTextsButton")
            if (data.view === "app")
                click(app, "AppLicenceTab")
            waitForRendering(app.contentItem)
            const image = grabImage(app.contentItem)
            compare(image.width, app.width)
            compare(image.height, app.height)
            // The screen background shows in the margin left of the about card.
            const screen = screen_of(app)
            const p = screen.mapToItem(app.contentItem, 8, screen.height - 8)
            compare_colour(image.pixel(p.x, p.y), (data.dark ? dark : light).window_background,
                           "rendered background")
            image.save(Harness.screenshot_folder() + "/info-" + data.tag + ".png")
        }
    }
}
