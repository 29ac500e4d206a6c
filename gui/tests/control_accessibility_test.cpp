// What a screen reader hears of the controls: push buttons named for what they do and pressable,
// disabled buttons reported as such, text fields named by their labels, marked rows as selected
// list items, through the real window; the job's progress as a value and the outcome said with
// the focused button, of each screen alone.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gui_test_support.h"
#include "road_support.h"
#include "selection.h"

namespace kestrune::gui {
namespace {

namespace fs = std::filesystem;

// The first visible node below `iface`, depth first, with that role and name.
QAccessibleInterface* find_node(QAccessibleInterface* iface, QAccessible::Role role,
                                const QString& name) {
    // Children are walked in order, and each is tested before its own subtree. The first match is
    // therefore the earliest in a preorder walk. An invisible child is skipped together with
    // everything under it.
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (child == nullptr || child->state().invisible) {
            continue;
        }
        // Names are compared exactly, so an empty name finds a node whose name is empty, as the
        // picker's list is found below.
        if (child->role() == role && child->text(QAccessible::Name) == name) {
            return child;
        }
        if (QAccessibleInterface* found = find_node(child, role, name)) {
            return found;
        }
    }
    // Null when no visible node matches; the tests assert on the result before using it.
    return nullptr;
}

// Appends every visible node of `role` under `iface` to `out`, which is not cleared first. The
// order is the same preorder as find_node, and a matching node is still descended into. Invisible
// subtrees are pruned, so the result follows the tree's order and the tests can compare it
// position by position.
void all_of_role(QAccessibleInterface* iface, QAccessible::Role role,
                 std::vector<QAccessibleInterface*>& out) {
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (child == nullptr || child->state().invisible) {
            continue;
        }
        if (child->role() == role) {
            out.push_back(child);
        }
        all_of_role(child, role, out);
    }
}

// A node counts as pressable only when it has an action interface whose names include the press
// action; a disabled button is expected to offer none.
bool can_press(QAccessibleInterface* iface) {
    QAccessibleActionInterface* actions = iface->actionInterface();
    return actions != nullptr &&
           actions->actionNames().contains(QAccessibleActionInterface::pressAction());
}

class ControlAccessibility : public testing::ShownAppInScratchHome {
  protected:
    // Queried afresh at each call, so it reflects the window as the scene now stands.
    QAccessibleInterface* root() { return QAccessible::queryAccessibleInterface(window()); }
    // The offscreen platform never says that an assistive technology listens: the test does,
    // once the screen exists, so that the toolkit's controls take their roles.
    void settle() {
        QCoreApplication::processEvents();
        QAccessible::setActive(true);
    }
    // Searches the whole window each time and returns the first visible button with that exact
    // name. Where two screens hold a button of the same name, only the one shown is found.
    QAccessibleInterface* button(const QString& name) {
        return find_node(root(), QAccessible::Button, name);
    }
    // Navigating is raised after opening, so the listing is of `folder`. Settle comes last, so the
    // picker's controls exist when accessibility is switched on.
    void open_picker_on(const fs::path& folder) {
        app().set_current_screen(ScreenId::Main);
        app().set_picker_visible(true);
        app().raise("picker_open");
        app().raise("picker_navigate", q(folder));
        settle();
    }
};

// Each click area of a screen is a push button named for what it does, and pressing it through
// the accessibility interface does what a click does.
TEST_F(ControlAccessibility, ClickAreasArePushButtonsThatDoWhatAClickDoes) {
    // notes.txt is what the remove case selects. docs/inner is where the go-up cases start, so its
    // parent, docs, is what they must reach.
    std::ofstream(root_ / "notes.txt") << "hello";
    fs::create_directories(root_ / "docs" / "inner");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString button;
        std::function<bool()> done;
    };
    // Each case readies the app in `prepare` and names the button to press. It also gives a
    // predicate that must be false before the press and true after it.
    const Case cases[] = {
        {"theme", [] {}, "Thème clair ou sombre", [&] { return app().dark_scheme(); }},
        {"information", [] {}, "Informations",
         [&] { return app().current_screen() == static_cast<int>(ScreenId::Info); }},
        {"encryption card", [] {}, "Chiffrer",
         [&] {
             return app().encrypt_mode() &&
                    app().current_screen() == static_cast<int>(ScreenId::Password);
         }},
        {"decryption card", [] {}, "Déchiffrer",
         [&] {
             return !app().encrypt_mode() &&
                    app().current_screen() == static_cast<int>(ScreenId::Password);
         }},
        {"remove button",
         [&] { add_paths_to_selection(*app_->bridge.picker, {(root_ / "notes.txt").string()}); },
         "Supprimer de la sélection : notes.txt",
         [&] { return app_->bridge.picker->selection->size() == 0; }},
        {"go-up button of the picker", [&] { open_picker_on(root_ / "docs" / "inner"); },
         "Dossier parent", [&] { return app().picker_path() == q(root_ / "docs"); }},
        {"go-up button of the destination",
         [&] {
             app().set_current_screen(ScreenId::Destination);
             app().raise("dest_open");
             app().raise("dest_navigate", q(root_ / "docs" / "inner"));
         },
         "Dossier parent", [&] { return app().dest_path() == q(root_ / "docs"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Accessibility is switched off before the state is reset and turned back on by settle.
        // Each case's controls thus take their roles on the screen that case prepares.
        QAccessible::setActive(false);
        // A light scheme, a hidden picker and the main screen are the common start. The theme
        // predicate needs the light scheme so that it reads false before the press, and the card
        // and information cases start from the main screen.
        app().set_dark_scheme(false);
        app().set_picker_visible(false);
        app().set_current_screen(ScreenId::Main);
        c.prepare();
        settle();
        QAccessibleInterface* b = button(c.button);
        ASSERT_NE(b, nullptr) << c.button.toStdString();
        EXPECT_TRUE(b->state().focusable);
        EXPECT_FALSE(b->state().disabled);
        ASSERT_TRUE(can_press(b));
        // Checked before the press, so a button that does nothing cannot pass.
        EXPECT_FALSE(c.done());
        b->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // Lets what the press queued take effect before the predicate is read.
        QCoreApplication::processEvents();
        EXPECT_TRUE(c.done());
    }
}

// A disabled button is announced as such: without the enabled and sensitive states (the bus
// derives both from `disabled`), and with nothing to press.
TEST_F(ControlAccessibility, ADisabledButtonIsReportedDisabled) {
    // `set` enables or disables the button through the state that button depends on.
    struct Case {
        const char* name;
        ScreenId screen;
        QString button;
        std::function<void(bool enable)> set;
    };
    // Enregistrer depends on the file name: a name of two spaces counts as none and disables it.
    // Valider la sélection depends on the picker's selected count: 0 disables it and 1 enables it.
    const Case cases[] = {
        {"Continuer", ScreenId::Password, "Continuer",
         [&](bool enable) { app().set_can_continue(enable); }},
        {"Enregistrer", ScreenId::Destination, "Enregistrer",
         [&](bool enable) { app().set_dest_file_name(enable ? "x.enc" : "  "); }},
        {"Valider la sélection", ScreenId::Main, "Valider la sélection",
         [&](bool enable) { app().set_picker_selected_count(enable ? 1 : 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QAccessible::setActive(false);
        // Valider la sélection lives in the picker, which is shown over the main screen only for
        // that case.
        app().set_picker_visible(c.screen == ScreenId::Main);
        app().set_current_screen(c.screen);
        // Off, on, off exercises both transitions, so a state that sticks after its first change
        // fails.
        for (const bool enable : {false, true, false}) {
            SCOPED_TRACE(enable ? "enabled" : "disabled");
            c.set(enable);
            settle();
            QAccessibleInterface* b = button(c.button);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->state().disabled, !enable);
            // Focusable and pressable follow enabled exactly, in both directions.
            EXPECT_EQ(b->state().focusable, enable);
            EXPECT_EQ(can_press(b), enable);
        }
    }
    // Leaves the picker hidden, as the test found it.
    app().set_picker_visible(false);
}

// The names are compared as an ordered list. This also checks that no other visible editable text
// exists on the screen and that the fields come in that order.
TEST_F(ControlAccessibility, TextFieldsAreNamedByTheirLabels) {
    struct Case {
        const char* name;
        ScreenId screen;
        bool picker;
        bool encrypt;
        std::vector<QString> fields;
    };
    const Case cases[] = {
        {"file picker", ScreenId::Main, true, true, {"Chemin"}},
        {"destination, encrypting",
         ScreenId::Destination,
         false,
         true,
         {"Chemin", "Nom du fichier"}},
        {"destination, decrypting",
         ScreenId::Destination,
         false,
         false,
         {"Chemin", "Nom du dossier"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QAccessible::setActive(false);
        // The mode is set on the password screen, before the target screen is entered. The second
        // destination field is labelled Nom du fichier when encrypting and Nom du dossier when
        // decrypting.
        app().set_current_screen(ScreenId::Password);
        app().set_encrypt_mode(c.encrypt);
        // With the picker shown on the main screen, its path field is the only text field found.
        app().set_picker_visible(c.picker);
        app().set_current_screen(c.screen);
        settle();
        std::vector<QAccessibleInterface*> fields;
        all_of_role(root(), QAccessible::EditableText, fields);
        std::vector<QString> names;
        for (QAccessibleInterface* f : fields) {
            names.push_back(f->text(QAccessible::Name));
        }
        EXPECT_EQ(names, c.fields);
    }
    app().set_picker_visible(false);
}

TEST_F(ControlAccessibility, PickerRowsAreListItemsSelectedWhenMarked) {
    const fs::path folder = root_ / "rows";
    // The folder holds one folder and two files. The expected names put sub first, then a.txt and
    // b.txt.
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "a.txt") << "a";
    std::ofstream(folder / "b.txt") << "b";
    open_picker_on(folder);
    // A pointer on row 1 without the first flag marks it. The same on row 2 with that flag adds it
    // to the mark, so both files end up selected and sub does not.
    app().raise("picker_row_pointer", 1, false, false);
    app().raise("picker_row_pointer", 2, true, false);
    settle();
    // The list has an empty name, which find_node matches exactly.
    QAccessibleInterface* list = find_node(root(), QAccessible::List, "");
    ASSERT_NE(list, nullptr);
    std::vector<QAccessibleInterface*> rows;
    all_of_role(list, QAccessible::ListItem, rows);
    // Exactly three rows, one per entry of the folder.
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::pair<QString, bool>> expected = {
        {"sub", false}, {"a.txt", true}, {"b.txt", true}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i]->text(QAccessible::Name), expected[i].first);
        // Every row can be selected, whether or not it is marked.
        EXPECT_TRUE(rows[i]->state().selectable);
        EXPECT_EQ(rows[i]->state().selected, expected[i].second);
    }
    // With the flag set, pointing at the marked row 1 unmarks it and leaves row 2 marked.
    app().raise("picker_row_pointer", 1, true, false);
    QCoreApplication::processEvents();
    // The interfaces collected earlier are read again without a new search, so their state must
    // follow the change.
    EXPECT_FALSE(rows[1]->state().selected) << "unmarked";
    EXPECT_TRUE(rows[2]->state().selected);
    // Leaves the picker hidden.
    app().set_picker_visible(false);
}

// The same, of one screen created alone with its inputs.
class ScreenAloneAccessibility : public ::testing::Test {
  protected:
    // Accessibility is switched off after each test. The next test therefore starts inactive and
    // turns it on only once its screen exists.
    void TearDown() override { QAccessible::setActive(false); }

    // The window's interface once the screen exists; null when it cannot be shown.
    QAccessibleInterface* show(const QString& type, const QVariantMap& inputs) {
        // On failure, the reason is reported as a non-fatal failure and null is returned, which
        // the tests assert against.
        auto shown = testing::show_element(engine_, type, inputs);
        if (!shown) {
            ADD_FAILURE() << shown.error().toStdString();
            return nullptr;
        }
        // The shown element is kept in the fixture so its window and item outlive this call; the
        // returned interface belongs to that window.
        shown_ = std::move(*shown);
        // The window is asked for activation and the wait is made, so the result screen's button
        // can take the focus. The wait's outcome is ignored; the focus check decides.
        shown_.window->requestActivate();
        (void)QTest::qWaitForWindowActive(shown_.window.get());
        QCoreApplication::processEvents();
        // Switched on only after the screen is created and its events processed, as settle does
        // for the full app.
        QAccessible::setActive(true);
        return QAccessible::queryAccessibleInterface(shown_.window.get());
    }

    // Declared before shown_, so shown_ is destroyed first and its window goes before the engine.
    QQmlEngine engine_;
    testing::ShownElement shown_;
};

TEST_F(ScreenAloneAccessibility, TheProgressScreenExposesItsValue) {
    QAccessibleInterface* root =
        show(QStringLiteral("ProgressScreen"),
             {{"title", QStringLiteral("Chiffrement en cours…")}, {"percent", 0}, {"text", ""}});
    ASSERT_NE(root, nullptr);
    for (const int percent : {0, 37, 100}) {
        SCOPED_TRACE(percent);
        // The percent is changed on the item, and events are processed so the bar's bindings
        // update before it is read.
        shown_.item->setProperty("percent", percent);
        QCoreApplication::processEvents();
        // The bar is found by the screen's title, which is its accessible name.
        QAccessibleInterface* bar =
            find_node(root, QAccessible::ProgressBar, QStringLiteral("Chiffrement en cours…"));
        ASSERT_NE(bar, nullptr);
        QAccessibleValueInterface* value = bar->valueInterface();
        ASSERT_NE(value, nullptr);
        // The values 0, 37 and 100 cover both ends and a middle value. The range stays fixed at 0
        // to 100.
        EXPECT_EQ(value->currentValue().toInt(), percent);
        EXPECT_EQ(value->minimumValue().toInt(), 0);
        EXPECT_EQ(value->maximumValue().toInt(), 100);
        // The spoken value is the number, a space and a percent sign, as in 37 %.
        EXPECT_EQ(bar->text(QAccessible::Value), QString::number(percent) + " %");
    }
}

// The result screen gives the focus to its button when it opens: the focused button carries the
// heading and the message, which a screen reader says with it.
TEST_F(ScreenAloneAccessibility, TheResultIsSaidWithTheFocusedButton) {
    // A failed result with a title and a message. The expected description puts a mark and two
    // spaces before the title, then the message on its own line.
    QAccessibleInterface* root = show(QStringLiteral("ResultScreen"),
                                      {{"succeeded", false},
                                       {"title", QStringLiteral("Mot de passe incorrect")},
                                       {"message", QStringLiteral("mot de passe incorrect")}});
    ASSERT_NE(root, nullptr);
    QAccessibleInterface* b =
        find_node(root, QAccessible::Button, QStringLiteral("Nouvelle opération"));
    ASSERT_NE(b, nullptr);
    // Holds only if the window became active in show.
    EXPECT_TRUE(b->state().focused);
    EXPECT_EQ(b->text(QAccessible::Description),
              "❌  Mot de passe incorrect\nmot de passe incorrect");
}

}  // namespace
}  // namespace kestrune::gui
