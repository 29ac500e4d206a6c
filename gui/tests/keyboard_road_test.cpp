// The whole road through the window by the keyboard alone: choose a tree in the file picker,
// encrypt it, take it out of the selection, choose the archive, decrypt it and find the tree
// again byte for byte. No pointer event and no callback raised by the test.
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "road_support.h"

namespace kestrune::gui::testing {
namespace {

namespace fs = std::filesystem;

using KeyboardRoad = AppFixture;

QString focused_name(QQuickWindow* window) {
    QQuickItem* item = window->activeFocusItem();
    if (item == nullptr) {
        return {};
    }
    // A list that has the focus hands it to its current row.
    if (item->objectName() == "PickerRow" || item->objectName() == "DestinationRow") {
        return QStringLiteral("List");
    }
    // A click area is known by the name it has for screen readers, any other control by its
    // object name.
    const QString name = item->property("accessible_name").toString();
    const bool click_area = item->objectName().isEmpty() || item->objectName().endsWith("Area");
    return click_area && !name.isEmpty() ? name : item->objectName();
}

void key(QQuickWindow* window, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window, k, modifiers);
    QCoreApplication::processEvents();
}

// Tab (or Shift+Tab) until the control named `name` has the focus; fails after a whole round.
void tab_to(QQuickWindow* window, const QString& name, bool backwards = false) {
    for (int i = 0; i < 40 && focused_name(window) != name; ++i) {
        key(window, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
    }
    ASSERT_EQ(focused_name(window).toStdString(), name.toStdString());
}

void type(QQuickWindow* window, const QString& text) {
    for (const QChar c : text) {
        QTest::keyClick(window, c.toLatin1());
    }
    QCoreApplication::processEvents();
}

// The picker's list has the focus: move its current row to the row named `name`.
void arrow_to(QQuickWindow* window, const QString& name) {
    QQuickItem* list = window->activeFocusItem();
    while (list != nullptr && list->objectName() != "List") {
        list = list->parentItem();
    }
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 20; ++i) {
        auto* current = list->property("currentItem").value<QQuickItem*>();
        if (current != nullptr && current->property("name").toString() == name) {
            return;
        }
        key(window, Qt::Key_Down);
    }
    FAIL() << "no row " << name.toStdString();
}

// Opens the picker from the start screen, lists `folder` and marks the entry `name`.
void choose_in_picker(AppWindow& app, QQuickWindow* window, const fs::path& folder,
                      const QString& name) {
    tab_to(window, "BrowseButton");
    key(window, Qt::Key_Space);
    ASSERT_TRUE(app.picker_visible());
    ASSERT_EQ(focused_name(window), "PathField");
    QTest::keySequence(window, QKeySequence::SelectAll);
    type(window, QString::fromStdString(folder.string()));
    key(window, Qt::Key_Return);
    ASSERT_EQ(app.picker_path().toStdString(), folder.string());
    tab_to(window, "List");
    arrow_to(window, name);
    key(window, Qt::Key_Space);
    ASSERT_EQ(app.picker_selected_count(), 1);
    tab_to(window, "ValidateButton");
    key(window, Qt::Key_Return);
    ASSERT_FALSE(app.picker_visible());
}

TEST_F(KeyboardRoad, EncryptThenDecryptWithTheKeyboardAlone) {
    const fs::path tree = dir() / "Documents";
    write_file(tree / "notes.txt", "bonjour\n");
    write_file(tree / "sub" / "image.bin", pseudo_random_bytes(1500000, 11));
    fs::create_directories(tree / "empty-folder");
    const auto original = tree_of(tree);

    ASSERT_EQ(focused_name(window()), "BrowseButton");
    choose_in_picker(app(), window(), dir(), "Documents");
    ASSERT_EQ(bridge().picker->selection->size(), 1);

    // Back on the start screen, the encryption card lies before "Parcourir…".
    tab_to(window(), "Chiffrer", /*backwards=*/true);
    key(window(), Qt::Key_Space);
    ASSERT_EQ(app().current_screen(), static_cast<int>(ScreenId::Password));
    ASSERT_TRUE(app().encrypt_mode());
    ASSERT_EQ(focused_name(window()).toStdString(), "PasswordField");
    type(window(), kGoodPassword);
    // Return with "Continuer" still disabled does nothing.
    key(window(), Qt::Key_Return);
    ASSERT_EQ(app().current_screen(), static_cast<int>(ScreenId::Password));
    tab_to(window(), "ConfirmationField");
    type(window(), kGoodPassword);
    ASSERT_TRUE(app().can_continue());
    key(window(), Qt::Key_Return);
    ASSERT_EQ(app().current_screen(), static_cast<int>(ScreenId::Destination));
    ASSERT_EQ(focused_name(window()), "NameField");
    EXPECT_EQ(app().dest_file_name(), "Documents.enc");
    key(window(), Qt::Key_Return);
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Result));
    ASSERT_TRUE(app().result_succeeded()) << app().result_message().toStdString();
    const fs::path archive = dir() / "Documents.enc";
    ASSERT_TRUE(fs::is_regular_file(archive));

    ASSERT_EQ(focused_name(window()), "NewOperationButton");
    key(window(), Qt::Key_Return);
    ASSERT_EQ(app().current_screen(), static_cast<int>(ScreenId::Main));
    tab_to(window(), "Supprimer de la sélection : Documents");
    key(window(), Qt::Key_Space);
    ASSERT_EQ(bridge().picker->selection->size(), 0);
    fs::rename(tree, dir() / "Documents.original");

    choose_in_picker(app(), window(), dir(), "Documents.enc");
    ASSERT_EQ(bridge().picker->selection->size(), 1);
    tab_to(window(), "Déchiffrer", /*backwards=*/true);
    key(window(), Qt::Key_Return);
    ASSERT_EQ(app().current_screen(), static_cast<int>(ScreenId::Password));
    ASSERT_FALSE(app().encrypt_mode());
    type(window(), kGoodPassword);
    key(window(), Qt::Key_Return);
    ASSERT_EQ(app().current_screen(), static_cast<int>(ScreenId::Destination));
    key(window(), Qt::Key_Return);
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Result));
    ASSERT_TRUE(app().result_succeeded()) << app().result_message().toStdString();
    EXPECT_EQ(app().result_title(), "Déchiffrement réussi");
    EXPECT_EQ(tree_of(dir() / "Documents_dechiffre" / "Documents"), original);
    EXPECT_TRUE(leftover_temporaries(dir()).empty());
}

}  // namespace
}  // namespace kestrune::gui::testing
