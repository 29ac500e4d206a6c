import QtQuick
import QtTest
import Kestrune
import Kestrune as K
import KestruneTest

Item {
    id: host
    width: 664
    height: 480

    Component {
        id: screen_component
        // What App gives a new screen while encrypting, before the first progress report.
        ProgressScreen {
            width: host.width
            height: host.height
            title: "Chiffrement en cours…"
            percent: 0
            text: ""
        }
    }
    Component {
        id: spy_component
        SignalSpy {}
    }

    TestCase {
        name: "ProgressScreen"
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

        function test_defaults() {
            const screen = make({})
            compare(find(screen, "ProgressTitle").text, "Chiffrement en cours…")
            compare(find(screen, "PercentText").text, "0 %")
            compare(find(screen, "ProgressLine").text, "")
            compare(find(screen, "ProgressFill").width, 0)
            compare(find(screen, "CancelButton").text, "Annuler")
            verify(!find(screen, "CancelButton").highlighted)
        }

        function test_fill_data() {
            return [
                {tag: "0", percent: 0, width: 0, x: 300},
                {tag: "50", percent: 50, width: 300, x: 150},
                {tag: "63", percent: 63, width: 378, x: 111},
                {tag: "100", percent: 100, width: 600, x: 0},
            ]
        }
        function test_fill(data) {
            const screen = make({percent: data.percent})
            const track = find(screen, "ProgressTrack")
            const fill = find(screen, "ProgressFill")
            compare(track.width, 600)
            compare(track.height, 12)
            compare(track.mapToItem(screen, 0, 0).x, 32)
            compare(fill.width, data.width)
            compare(fill.x, data.x)
            compare(fill.y, 0)
            compare(find(screen, "PercentText").text, data.percent + " %")
        }

        function test_text_row_and_centred_block() {
            const screen = make({percent: 40, text: "Chunk 2 / 5"})
            const percent = find(screen, "PercentText")
            const line = find(screen, "ProgressLine")
            compare(percent.mapToItem(screen, 0, 0).x, 32)
            compare(line.mapToItem(screen, line.width, 0).x, host.width - 32)
            compare(line.text, "Chunk 2 / 5")
            const title = find(screen, "ProgressTitle")
            const button = find(screen, "CancelButton")
            const top = title.mapToItem(screen, 0, 0).y
            const bottom = button.mapToItem(screen, 0, button.height).y
            fuzzyCompare(top, host.height - bottom, 1)
            compare(button.mapToItem(screen, button.width / 2, 0).x, host.width / 2)
            screen.text = "Chunk 123456789 / 987654321 ".repeat(4)
            compare(line.lineCount, 1)
        }

        function test_colours_follow_scheme() {
            const screen = make({percent: 50})
            compare(screen.color, "#f5f6f8")
            compare(find(screen, "ProgressFill").color, "#2563eb")
            compare(find(screen, "ProgressTrack").color, "#d1d5db")
            compare(find(screen, "ProgressTitle").color, "#1a1a1f")
            K.Palette.dark_scheme = true
            compare(screen.color, "#16171b")
            compare(find(screen, "ProgressFill").color, "#588cff")
            compare(find(screen, "ProgressTrack").color, "#33353b")
            compare(find(screen, "ProgressTitle").color, "#e8e9ed")
            compare(find(screen, "PercentText").color, "#9ca3af")
        }

        function test_cancel_reports_each_click() {
            const screen = make({})
            const spy = createTemporaryObject(spy_component, host,
                                              {target: screen, signalName: "cancel_clicked"})
            mouseClick(find(screen, "CancelButton"))
            mouseClick(find(screen, "CancelButton"))
            compare(spy.count, 2)
        }
    }

    // The screen inside the real window: its title follows the mode, and "Annuler" reaches
    // the bridge.
    TestCase {
        name: "ProgressScreenInApp"
        when: windowShown

        function cleanup() {
            Harness.release_app()
        }

        function test_title_and_cancel_data() {
            return [
                {tag: "encrypt", encrypt: true, title: "Chiffrement en cours…"},
                {tag: "decrypt", encrypt: false, title: "Déchiffrement en cours…"},
            ]
        }
        function test_title_and_cancel(data) {
            const app = Harness.start_app()
            app.encrypt_mode = data.encrypt
            app.progress_percent = 37
            app.progress_text = "Chunk 2 / 5"
            app.current_screen = K.ScreenId.Progress
            waitForRendering(app.contentItem)
            const screen = app.shown_screen
            compare(findChild(screen, "ProgressTitle").text, data.title)
            compare(findChild(screen, "PercentText").text, "37 %")
            compare(findChild(screen, "ProgressLine").text, "Chunk 2 / 5")
            let cancelled = 0
            app.cancel_encryption.connect(() => cancelled++)
            mouseClick(findChild(screen, "CancelButton"))
            compare(cancelled, 1)
        }
    }
}
