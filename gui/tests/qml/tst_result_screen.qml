import QtQuick
import QtQuick.Layouts
import QtTest
import Kestrune
import Kestrune as K

Item {
    id: host
    width: 664
    height: 480

    Component {
        id: screen_component
        // What App gives a new screen before the bridge writes a result.
        ResultScreen {
            width: host.width
            height: host.height
            succeeded: true
            title: ""
            message: ""
        }
    }
    Component {
        id: spy_component
        SignalSpy {}
    }

    TestCase {
        name: "ResultScreen"
        when: windowShown

        function find(root, name) {
            if (root.objectName === name)
                return root
            for (let i = 0; i < root.children.length; ++i) {
                const found = find(root.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function make(props) {
            const screen = createTemporaryObject(screen_component, host, props || {})
            verify(screen)
            waitForRendering(screen)
            return screen
        }

        function cleanup() {
            K.Palette.dark_scheme = false
        }

        function test_heading_data() {
            return [
                {tag: "success", succeeded: true, title: "Chiffrement réussi",
                 text: "✅  Chiffrement réussi", light: "#16a34a", dark: "#34d399"},
                {tag: "failure", succeeded: false, title: "Mot de passe incorrect",
                 text: "❌  Mot de passe incorrect", light: "#dc2626", dark: "#f87171"},
                {tag: "initial values", succeeded: true, title: "",
                 text: "✅  ", light: "#16a34a", dark: "#34d399"},
            ]
        }
        function test_heading(data) {
            const screen = make({succeeded: data.succeeded, title: data.title})
            const heading = find(screen, "ResultHeading")
            compare(heading.text, data.text)
            compare(heading.font.pixelSize, 16)
            compare(heading.color, data.light)
            K.Palette.dark_scheme = true
            compare(heading.color, data.dark)
        }

        function test_heading_alone_is_centred() {
            const screen = make({title: "Chiffrement réussi"})
            compare(find(screen, "ResultDetail"), null)
            const card = find(screen, "ResultCard")
            const heading = find(screen, "ResultHeading")
            fuzzyCompare(heading.mapToItem(card, 0, heading.height / 2).y, 90, 1)
            screen.message = " "
            verify(find(screen, "ResultDetail"))
        }

        function test_geometry_with_long_texts() {
            const screen = make({succeeded: false, title: "Erreur système",
                                 message: "Erreur système : " + "texte très long ".repeat(30)})
            const card = find(screen, "ResultCard")
            const heading = find(screen, "ResultHeading")
            const detail = find(screen, "ResultDetail")
            compare(card.width, 600)
            compare(card.height, 180)
            compare(heading.width, 552)
            compare(detail.width, 552)
            verify(detail.lineCount > 1)
            compare(detail.horizontalAlignment, Text.AlignHCenter)
            compare(detail.font.pixelSize, 13)
            const button = find(screen, "NewOperationButton")
            compare(button.width, 600)
            verify(button.highlighted)
            // Card and button form one block centred vertically.
            const top = card.mapToItem(screen, 0, 0).y
            const bottom = button.mapToItem(screen, 0, button.height).y
            fuzzyCompare(top, host.height - bottom, 1)
            fuzzyCompare(button.mapToItem(screen, 0, 0).y - (top + 180), 20, 0.5)
        }

        function test_colours_follow_scheme() {
            const screen = make({message: "m"})
            const card = find(screen, "ResultCard")
            compare(card.color, "#ffffff")
            compare(card.border.color, "#d1d5db")
            compare(find(screen, "ResultDetail").color, "#6b7280")
            K.Palette.dark_scheme = true
            compare(screen.color, "#16171b")
            compare(card.color, "#1f2126")
            compare(card.border.color, "#33353b")
            compare(find(screen, "ResultDetail").color, "#9ca3af")
        }

        function test_new_operation() {
            const screen = make({})
            const spy = createTemporaryObject(spy_component, host,
                                              {target: screen, signalName: "new_operation_clicked"})
            compare(find(screen, "NewOperationButton").text, "Nouvelle opération")
            mouseClick(find(screen, "NewOperationButton"))
            compare(spy.count, 1)
        }
    }

    // The screen at the sizes a window gives it, below the 56 px top bar, as a job's end shows it.
    TestCase {
        name: "ResultScreenSized"
        when: windowShown

        // A screen as wide as the window and as high as the window leaves it, never below its
        // minimum height, which the window's own minimum follows.
        function show(title, message, width, height) {
            const screen = createTemporaryObject(screen_component, host, {
                succeeded: true, title: title, message: message, width: width})
            verify(screen)
            screen.height = Math.max(height - 56, screen.Layout.minimumHeight)
            waitForRendering(screen)
            return screen
        }

        function window_rect(item) {
            const p = item.mapToItem(null, 0, 0)
            return Qt.rect(p.x, p.y, item.width, item.height)
        }
        function intersect(a, b) {
            const x = Math.max(a.x, b.x)
            const y = Math.max(a.y, b.y)
            return Qt.rect(x, y, Math.max(0, Math.min(a.x + a.width, b.x + b.width) - x),
                           Math.max(0, Math.min(a.y + a.height, b.y + b.height) - y))
        }
        // What of `item` can be seen: its rectangle cut by every clipping item above it.
        function visible_rect(item) {
            let r = window_rect(item)
            for (let p = item.parent; p !== null; p = p.parent) {
                if (p.clip)
                    r = intersect(r, window_rect(p))
            }
            return r
        }
        function inside(inner, outer, what) {
            verify(inner.x >= outer.x - 0.5 && inner.y >= outer.y - 0.5
                   && inner.x + inner.width <= outer.x + outer.width + 0.5
                   && inner.y + inner.height <= outer.y + outer.height + 0.5,
                   what + ": " + inner + " inside " + outer)
        }
        function overlap(a, b) {
            const i = intersect(a, b)
            return i.width > 0.5 && i.height > 0.5
        }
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
        function skipped(n) {
            let text = "Fichier créé : /home/u/rapport.enc (" + n
                       + " élément(s) ignoré(s), voir détails ci-dessous)"
            for (let i = 0; i < n; ++i)
                text += "\n/home/u/dossier/lien" + i + " : lien symbolique ignoré (non suivi)"
            return text
        }

        function test_the_message_stays_inside_the_card_data() {
            const rows = []
            for (const [tag, message, fits] of [["one line", "Fichier créé : /home/u/a.enc", true],
                                                ["12 skipped", skipped(12), false],
                                                ["60 skipped", skipped(60), false]]) {
                for (const [w, h] of [[664, 0], [800, 420], [900, 640], [1400, 1000]])
                    rows.push({tag: tag + " at " + w + "x" + h, message: message, fits: fits,
                               width: w, height: h})
            }
            return rows
        }
        function test_the_message_stays_inside_the_card(data) {
            const screen = show("Chiffrement réussi", data.message, data.width, data.height)
            const card = findChild(screen, "ResultCard")
            const heading = findChild(screen, "ResultHeading")
            const detail = findChild(screen, "ResultDetail")
            const button = findChild(screen, "NewOperationButton")
            const area = window_rect(screen)
            compare(card.height, 180)
            inside(window_rect(card), area, "the card")
            inside(window_rect(heading), window_rect(card), "the heading")
            inside(visible_rect(detail), window_rect(card), "what shows of the message")
            verify(!overlap(visible_rect(detail), window_rect(heading)), "message over the heading")
            inside(window_rect(button), area, "the button")
            verify(window_rect(button).y >= window_rect(card).y + 180, "the button below the card")
            const bar = vertical_bar(card)
            if (data.fits) {
                compare(visible_rect(detail), window_rect(detail), "the whole message shows")
                verify(bar === null || !bar.visible, "no scroll bar")
                // The heading and the message, 10 apart, centred in the card.
                const top = window_rect(heading).y - window_rect(card).y
                const bottom = window_rect(card).y + 180 - (window_rect(detail).y + detail.height)
                fuzzyCompare(top, bottom, 1)
                fuzzyCompare(window_rect(detail).y - (window_rect(heading).y + heading.height), 10, 0.5)
                return
            }
            verify(bar !== null && bar.visible, "a scroll bar")
            inside(window_rect(bar), window_rect(card), "the scroll bar")
            verify(!overlap(window_rect(bar), visible_rect(detail)), "the bar beside the text")
            // Scrolled to its end, the message's last line shows.
            bar.position = 1 - bar.size
            waitForRendering(screen)
            const last = window_rect(detail).y + detail.height
            const shown = visible_rect(detail)
            fuzzyCompare(shown.y + shown.height, last, 1)
        }

        // Texts from the bridge are shown as they are, markup included.
        function test_title_and_message_are_plain_text() {
            const screen = show("<i>x</i> a&lt;b", "<b>gras</b> a&lt;b", 900, 640)
            const reference = createTemporaryQmlObject(
                "import QtQuick; Text { textFormat: Text.PlainText }", screen)
            const heading = findChild(screen, "ResultHeading")
            reference.font.pixelSize = 16
            reference.text = "✅  <i>x</i> a&lt;b"
            compare(heading.implicitWidth, reference.implicitWidth)
            const detail = findChild(screen, "ResultDetail")
            reference.font.pixelSize = 13
            reference.text = "<b>gras</b> a&lt;b"
            compare(detail.implicitWidth, reference.implicitWidth)
        }
    }
}
