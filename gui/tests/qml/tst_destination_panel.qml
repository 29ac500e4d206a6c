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

        DestinationPanel {
            width: host.width
            height: host.height
            error: ""
            path: "/home/u/dossier"
            file_name: "photo.jpg.enc"
            encrypt_mode: true
        }
    }
    // A listing as the bridge publishes it: a folder, then files, by name.
    Component {
        id: entries_component

        ListModel {
            ListElement { path: "/home/u/dossier/sub"; kind: "Dossier"; name: "sub"; size: "";
                          is_dir: true; selected: false }
            ListElement { path: "/home/u/dossier/old.enc"; kind: "Fichier"; name: "old.enc";
                          size: "1 o"; is_dir: false; selected: false }
            ListElement { path: "/home/u/dossier/photo.jpg"; kind: "Fichier"; name: "photo.jpg";
                          size: "1 o"; is_dir: false; selected: false }
        }
    }
    Component {
        id: breadcrumbs_component

        ListModel {
            ListElement { path: "/"; label: "/" }
            ListElement { path: "/home"; label: "home" }
            ListElement { path: "/home/u"; label: "u" }
            ListElement { path: "/home/u/dossier"; label: "dossier" }
        }
    }
    Component {
        id: spy_component

        SignalSpy {}
    }

    // The panel created alone over a listing and a name as the bridge would give them.
    TestCase {
        id: test

        name: "DestinationPanel"
        when: windowShown

        function cleanup() {
            K.Palette.dark_scheme = false
        }

        function make(props) {
            const panel = createTemporaryObject(panel_component, host, Object.assign({
                entries: createTemporaryObject(entries_component, test),
                breadcrumbs: createTemporaryObject(breadcrumbs_component, test)}, props || {}))
            verify(panel)
            waitForRendering(panel)
            return panel
        }
        function spy(panel, signal_name) {
            return createTemporaryObject(spy_component, test,
                                         {target: panel, signalName: signal_name})
        }

        function row_item(panel, index) {
            const list = findChild(panel, "List")
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const r = list.contentItem.children[i]
                if (r.objectName === "DestinationRow" && r.index === index)
                    return r
            }
            return null
        }

        function test_texts_follow_the_mode_data() {
            return [
                {tag: "encrypt", encrypt: true, title: "Enregistrer l'archive chiffrée",
                 label: "Nom du fichier", name: "archive.enc.enc"},
                {tag: "decrypt", encrypt: false, title: "Choisir le dossier de destination",
                 label: "Nom du dossier", name: "archive_dechiffre"},
            ]
        }
        function test_texts_follow_the_mode(data) {
            const panel = make({encrypt_mode: data.encrypt, file_name: data.name})
            compare(findChild(panel, "Title").text, data.title)
            compare(findChild(panel, "NameLabel").text, data.label)
            compare(findChild(panel, "NameField").text, data.name)
            panel.encrypt_mode = !data.encrypt
            compare(findChild(panel, "Title").text, data.encrypt
                    ? "Choisir le dossier de destination" : "Enregistrer l'archive chiffrée")
        }

        // "Enregistrer" follows the name field as it is: a name of nothing but blanks, "." or
        // "..", or one holding a "/" names no entry of the folder and cannot be confirmed, in
        // either mode.
        function test_save_needs_a_name_of_an_entry_data() {
            const rows = []
            for (const encrypt of [true, false])
                for (const blank of ["", " ", "\t  ", "\u00a0\u3000", ".", "..", "a/b", "/", "x/"])
                    rows.push({tag: (encrypt ? "encrypt " : "decrypt ") + JSON.stringify(blank),
                               encrypt: encrypt, blank: blank})
            return rows
        }
        function test_save_needs_a_name_of_an_entry(data) {
            const panel = make({encrypt_mode: data.encrypt, file_name: "note.txt.enc"})
            const save = findChild(panel, "SaveButton")
            const field = findChild(panel, "NameField")
            verify(save.enabled, "the proposal is a name")
            const confirmed = spy(panel, "confirm_clicked")
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Delete)
            // As typed: an assignment would cut the field's binding to the bridge's name.
            field.insert(0, data.blank)
            compare(field.text, data.blank)
            verify(!save.enabled)
            mouseClick(save)
            keyClick(Qt.Key_Return)
            compare(confirmed.count, 0, "nothing was confirmed")

            keyClick("a")
            if (data.blank.includes("/")) {
                verify(!save.enabled, "a \"/\" anywhere")
                field.selectAll()
                keyClick("a")
            }
            verify(save.enabled, "a typed name enables it")
            panel.file_name = "  "
            verify(!save.enabled, "a blank name from the bridge too")
            panel.file_name = "x.enc"
            compare(field.text, "x.enc")
            verify(save.enabled)
            mouseClick(save)
            compare(confirmed.count, 1)
        }

        // Before "Enregistrer", the panel says that the name is already there: a file the
        // archive replaces, a folder the restored entries join.
        function test_a_name_already_there_is_said_data() {
            return [
                {tag: "encrypt", encrypt: true,
                 text: "Un fichier de ce nom existe déjà : il sera remplacé."},
                {tag: "decrypt", encrypt: false,
                 text: "Ce dossier existe déjà : les éléments de même nom seront remplacés."},
            ]
        }
        function test_a_name_already_there_is_said(data) {
            const panel = make({encrypt_mode: data.encrypt})
            const notice = findChild(panel, "ReplaceNotice")
            verify(notice !== null)
            verify(!notice.visible, "the name is new")
            const list_height = findChild(panel, "ListFrame").height

            panel.name_exists = true
            waitForRendering(panel)
            verify(notice.visible)
            compare(notice.text, data.text)
            compare(notice.color, K.Palette.danger)
            const label = findChild(panel, "NameLabel")
            const save = findChild(panel, "SaveButton")
            verify(notice.mapToItem(panel, 0, 0).y >= label.mapToItem(panel, 0, 0).y + label.height)
            verify(notice.mapToItem(panel, 0, 0).y + notice.height <= save.mapToItem(panel, 0, 0).y,
                   "above the name field and Enregistrer")
            verify(findChild(panel, "ListFrame").height < list_height, "the line takes its room")
            K.Palette.dark_scheme = true
            compare(notice.color, "#f87171")

            panel.name_exists = false
            waitForRendering(panel)
            verify(!notice.visible)
            compare(findChild(panel, "ListFrame").height, list_height)
        }

        function test_a_click_at_a_rows_right_end_reaches_it() {
            const panel = make()
            const clicked = spy(panel, "row_clicked")
            const row = row_item(panel, 0)
            mouseClick(row, row.width - 1, row.height - 1)
            compare(clicked.count, 1)
            compare(clicked.signalArguments[0][0], 0)
        }

        function test_double_click_order_on_a_row() {
            const panel = make()
            const seen = []
            panel.row_clicked.connect(row => seen.push("clicked " + row))
            panel.row_double_clicked.connect(row => seen.push("double " + row))
            mouseDoubleClickSequence(row_item(panel, 1), 50, 16)
            mouseClick(row_item(panel, 0), 50, 16, Qt.RightButton)
            compare(seen, ["clicked 1", "clicked 1", "double 1"])
        }

        // Name edits are reported, and the field shows what the bridge writes, the same name
        // written again included.
        function test_name_edits_are_reported_and_the_bridge_has_the_last_word() {
            const panel = make()
            const field = findChild(panel, "NameField")
            const edits = spy(panel, "file_name_edited")
            field.forceActiveFocus()
            field.selectAll()
            keyClick("z")
            compare(edits.count, 1)
            compare(edits.signalArguments[0][0], "z")
            compare(panel.file_name, "photo.jpg.enc", "edits are not written back")
            panel.file_name = "old.enc"
            compare(field.text, "old.enc")
            field.selectAll()
            keyClick("y")
            panel.file_name = "old.enc"
            compare(field.text, "old.enc", "the same name written again shows again")
        }

        function test_error_line_and_colours() {
            const panel = make()
            const frame = findChild(panel, "ListFrame")
            const full = frame.height
            const path_field = findChild(panel, "PathField")
            const submitted = spy(panel, "path_submitted")
            path_field.forceActiveFocus()
            path_field.selectAll()
            keyClick("q")
            keyClick(Qt.Key_Return)
            compare(submitted.count, 1)
            compare(submitted.signalArguments[0][0], "q")
            panel.error = "Chemin introuvable : q"
            waitForRendering(panel)
            const line = findChild(panel, "BrowserErrorLine")
            verify(line !== null)
            compare(line.text, "Chemin introuvable : q")
            compare(path_field.text, "q", "the typed path stays")
            compare(frame.height, full - line.height - 12)
            for (const dark of [false, true]) {
                K.Palette.dark_scheme = dark
                compare(line.color, dark ? "#f87171" : "#dc2626")
                const row = row_item(panel, 0)
                compare(row.children[1].color, K.Palette.text_primary)
                compare(row.children[2].color, K.Palette.text_secondary)
                compare(row.children[2].x, row.width - 110)
                compare(row.children[1].width, row.width - 156)
            }
            panel.error = ""
            waitForRendering(panel)
            verify(findChild(panel, "BrowserErrorLine") === null)
            compare(frame.height, full)
        }
    }

    // The panel inside the real window over the real bridge, on folders made for each test.
    TestCase {
        name: "DestinationPanelInApp"
        when: windowShown

        property var app: null

        function cleanup() {
            K.Palette.dark_scheme = false
            Harness.release_app()
            app = null
        }

        // A file of `size` bytes in the fixture folder `folder`, made as needed.
        function file_in(folder, name, size) {
            Harness.make_folder(folder)
            return Harness.make_file(folder + "/" + name, size)
        }

        function settle() {
            waitForRendering(app.contentItem)
        }

        // Shows the panel as the password screen's "Continuer" does, for `items`.
        function open_destination(items, encrypt) {
            app = Harness.start_app({})
            Harness.drop_files(app, items)
            app.encrypt_mode = encrypt
            app.current_screen = K.ScreenId.Destination
            app.dest_open()
            settle()
            const panel = app.shown_screen
            verify(panel !== null)
            return panel
        }

        function row_item(panel, index) {
            const list = findChild(panel, "List")
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const r = list.contentItem.children[i]
                if (r.objectName === "DestinationRow" && r.index === index)
                    return r
            }
            return null
        }

        // Replaces the name field's text key by key, as a user types it.
        function retype(field, text) {
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Delete)
            for (const c of text)
                keyClick(c)
        }

        function test_the_bridge_proposes_a_name_for_the_mode_data() {
            return [
                {tag: "encrypt", encrypt: true, title: "Enregistrer l'archive chiffrée",
                 proposal: "archive.enc.enc"},
                {tag: "decrypt", encrypt: false, title: "Choisir le dossier de destination",
                 proposal: "archive_dechiffre"},
            ]
        }
        function test_the_bridge_proposes_a_name_for_the_mode(data) {
            const file = Harness.make_file(Harness.make_folder("mode") && "mode/archive.enc", 3)
            const panel = open_destination([file], data.encrypt)
            compare(findChild(panel, "Title").text, data.title)
            compare(findChild(panel, "NameField").text, data.proposal)
            app.encrypt_mode = !data.encrypt
            compare(findChild(panel, "Title").text, data.encrypt
                    ? "Choisir le dossier de destination" : "Enregistrer l'archive chiffrée")
        }

        // The bridge tells a name already there: a file the archive replaces, a folder the restored
        // entries join; the line follows the name and the folder.
        function test_the_bridge_tells_a_name_already_there_data() {
            return [
                {tag: "encrypt", encrypt: true, there: "two.txt", other: "kept",
                 text: "Un fichier de ce nom existe déjà : il sera remplacé."},
                {tag: "decrypt", encrypt: false, there: "kept", other: "two.txt",
                 text: "Ce dossier existe déjà : les éléments de même nom seront remplacés."},
            ]
        }
        function test_the_bridge_tells_a_name_already_there(data) {
            const folder = Harness.make_folder("there-" + data.tag)
            Harness.make_folder("there-" + data.tag + "/kept")
            Harness.make_folder("there-" + data.tag + "/kept/inner")
            Harness.make_file("there-" + data.tag + "/two.txt", 2)
            const panel = open_destination([file_in("there-" + data.tag, "one.txt", 1)], data.encrypt)
            const field = findChild(panel, "NameField")
            const notice = findChild(panel, "ReplaceNotice")
            verify(notice !== null)
            verify(!notice.visible, "the proposal is new")
            const list_height = findChild(panel, "ListFrame").height

            retype(field, data.there)
            settle()
            verify(notice.visible)
            compare(notice.text, data.text)
            verify(findChild(panel, "ListFrame").height < list_height, "the line takes its room")

            keyClick("x")
            verify(!notice.visible, "a name not there")
            keyClick(Qt.Key_Backspace)
            verify(notice.visible)
            retype(field, data.other)
            verify(!notice.visible, "an entry of the other kind is not replaced")
            retype(field, data.there)
            verify(notice.visible)

            app.dest_navigate(folder + "/kept")
            settle()
            verify(!notice.visible, "another folder, where the name is not")
            app.dest_go_up()
            verify(notice.visible, "back where it is")
        }

        function test_row_clicks_and_name_edits() {
            Harness.make_folder("rows")
            Harness.make_file("rows/photo.jpg", 1)
            Harness.make_file("rows/old.enc", 1)
            const sub = Harness.make_folder("rows/sub")
            const panel = open_destination([sub.replace("/sub", "/photo.jpg")], true)
            const field = findChild(panel, "NameField")
            compare(field.text, "photo.jpg.enc")
            const edits = []
            const on_edit = text => edits.push(text)
            app.dest_filename_edited.connect(on_edit)
            field.forceActiveFocus()
            field.selectAll()
            keyClick("z")
            compare(edits, ["z"])
            compare(app.dest_file_name, "photo.jpg.enc", "edits are not written back")

            // Rows: sub, old.enc, photo.jpg. A file row's name replaces the typed one.
            mouseClick(row_item(panel, 1))
            compare(field.text, "old.enc")
            field.selectAll()
            keyClick("y")
            mouseClick(row_item(panel, 1))
            compare(field.text, "old.enc", "the same name written again shows again")
            mouseClick(row_item(panel, 0))
            compare(field.text, "old.enc", "a folder row proposes nothing")
            app.dest_filename_edited.disconnect(on_edit)
        }

        function test_double_click_on_a_folder_lists_it_and_keeps_the_name() {
            Harness.make_folder("enter/inner")
            const panel = open_destination([file_in("enter", "f", 1)], true)
            mouseDoubleClickSequence(row_item(panel, 0), 50, 16)
            settle()
            verify(app.dest_path.endsWith("/enter/inner"))
            compare(findChild(panel, "PathField").text, app.dest_path)
            compare(findChild(panel, "NameField").text, "f.enc")
        }

        function test_cancel_and_save_drive_the_screens_in_order() {
            const panel = open_destination([file_in("order", "f", 1)], true)
            const seen = []
            const record = name => () => seen.push(name + " screen=" + app.current_screen)
            const handlers = {
                dest_confirm: record("dest_confirm"),
                start_encryption: record("start_encryption"),
                start_decryption: record("start_decryption"),
                dest_open: record("dest_open"),
            }
            for (const name in handlers)
                app[name].connect(handlers[name])
            mouseClick(findChild(panel, "CancelButton"))
            compare(app.current_screen, K.ScreenId.Password)
            compare(seen, [], "Annuler tells the bridge nothing")

            // The bridge's start handler runs before this test's and refuses the start (no
            // password), so the screen changes are recorded too: Progress comes before the start.
            const screen_changed = () => seen.push("screen " + app.current_screen)
            for (const encrypt of [true, false]) {
                app.encrypt_mode = encrypt
                app.current_screen = K.ScreenId.Destination
                settle()
                seen.length = 0
                app.current_screenChanged.connect(screen_changed)
                mouseClick(findChild(app.shown_screen, "SaveButton"))
                app.current_screenChanged.disconnect(screen_changed)
                compare(seen, ["dest_confirm screen=" + K.ScreenId.Destination,
                               "screen " + K.ScreenId.Progress, "screen " + K.ScreenId.Result,
                               (encrypt ? "start_encryption" : "start_decryption") + " screen="
                               + K.ScreenId.Result])
            }
            for (const name in handlers)
                app[name].disconnect(handlers[name])
        }

        function test_an_unknown_path_is_said_until_the_next_listing() {
            const panel = open_destination([file_in("err", "f", 1)], true)
            const path_field = findChild(panel, "PathField")
            path_field.forceActiveFocus()
            path_field.selectAll()
            keyClick("q")
            keyClick(Qt.Key_Return)
            settle()
            const line = findChild(panel, "BrowserErrorLine")
            verify(line !== null)
            verify(line.text.startsWith("Chemin introuvable : "))
            compare(path_field.text, "q", "the typed path stays")
            app.dest_navigate(app.dest_path)
            settle()
            verify(findChild(panel, "BrowserErrorLine") === null)
        }
    }
}
