import QtQuick
import QtTest
import Kestrune
import Kestrune as K

Item {
    id: host
    width: 664
    height: 480

    Component {
        id: screen_component
        ResultScreen {
            width: host.width
            height: host.height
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
}
