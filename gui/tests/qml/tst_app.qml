import QtQuick
import QtTest
import Kestrune as K
import KestruneTest

TestCase {
    id: test
    name: "App"
    when: windowShown

    function cleanup() {
        Harness.release_app()
    }

    function test_opens_on_start_screen() {
        const app = Harness.start_app()
        compare(app.width, 900)
        compare(app.height, 640)
        compare(app.current_screen, K.ScreenId.Main)
        verify(app.shown_screen !== null)
        compare(app.title, "Chiffrement de fichiers")
    }
}
