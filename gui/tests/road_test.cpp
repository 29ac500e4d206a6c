// The whole road through the window, by clicks and typing: encrypt a tree, then decrypt the
// archive and find the tree again byte for byte.
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include "road_support.h"

namespace kestrune::gui::testing {
namespace {

namespace fs = std::filesystem;

using Road = AppFixture;

// Sends a drag-enter and then a drop at the same point, without checking whether either was
// accepted. Processing events afterwards lets the selection update before the caller asserts on
// it.
void drop_on(QQuickWindow* window, const fs::path& path) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path.string()))});
    QDragEnterEvent enter(QPoint(450, 400), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDropEvent drop(QPointF(450, 400), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    QCoreApplication::processEvents();
}

// Polls for up to 2000 ms until a button with this text exists, and discards the wait's own
// result. The assertion then reports the missing button's text.
void click_text(QQuickWindow* window, const QString& text) {
    QQuickItem* item = nullptr;
    (void)QTest::qWaitFor([&] { return (item = find_button(window, text)) != nullptr; }, 2000);
    ASSERT_NE(item, nullptr) << text.toStdString();
    click(window, item);
}

TEST_F(Road, EncryptThenDecryptThroughTheWindow) {
    const fs::path tree = dir() / "Documents";
    write_file(tree / "notes.txt", "bonjour\n");
    // A 1,500,000-byte file made from seed 7, alongside an empty file and an empty folder, so the
    // round trip also has to keep empty entries.
    write_file(tree / "sub" / "image.bin", pseudo_random_bytes(1500000, 7));
    write_file(tree / "sub" / "deeper" / "empty.txt", "");
    fs::create_directories(tree / "empty-folder");
    // The snapshot is taken before encryption and is the only record of the tree that the final
    // comparison uses.
    const auto original = tree_of(tree);

    drop_on(window(), tree);
    ASSERT_EQ(bridge().picker->selection->size(), 1);
    click_text(window(), "🔒  Chiffrer");
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Password, 2000));
    EXPECT_TRUE(app().encrypt_mode());
    type_into(window(), find_named(window(), "PasswordField"), kGoodPassword);
    // "Continuer" stays disabled until the confirmation field matches the password.
    EXPECT_FALSE(find_button(window(), "Continuer")->isEnabled());
    type_into(window(), find_named(window(), "ConfirmationField"), kGoodPassword);
    EXPECT_TRUE(app().passwords_match());
    EXPECT_TRUE(find_button(window(), "Continuer")->isEnabled());
    click_text(window(), "Continuer");
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Destination, 2000));
    // The proposed archive name is the dropped folder's name followed by ".enc".
    EXPECT_EQ(app().dest_file_name(), "Documents.enc");
    click_text(window(), "Enregistrer");
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Result));
    ASSERT_TRUE(app().result_succeeded()) << app().result_message().toStdString();
    EXPECT_EQ(app().result_title(), "Chiffrement réussi");
    const fs::path archive = dir() / "Documents.enc";
    EXPECT_EQ(app().result_message().toStdString(), "Fichier créé : " + archive.string());
    EXPECT_EQ(find_named(window(), "ResultHeading")->property("text").toString(),
              "✅  Chiffrement réussi");
    ASSERT_TRUE(fs::is_regular_file(archive));

    // "Nouvelle opération" keeps the selection, so the folder is removed at row 0 to leave the
    // archive as the only item.
    click_text(window(), "Nouvelle opération");
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Main, 2000));
    EXPECT_EQ(bridge().picker->selection->size(), 1) << "the selection stays";
    app().raise("remove_selected_item", 0);
    ASSERT_EQ(bridge().picker->selection->size(), 0);
    drop_on(window(), archive);
    ASSERT_EQ(bridge().picker->selection->size(), 1);
    // The source is moved aside, so the restored tree can only come from the archive.
    fs::rename(tree, dir() / "Documents.original");

    click_text(window(), "🔓  Déchiffrer");
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Password, 2000));
    // Decryption asks for the password once and has no confirmation field.
    EXPECT_EQ(find_named(window(), "ConfirmationField"), nullptr);
    type_into(window(), find_named(window(), "PasswordField"), kGoodPassword);
    click_text(window(), "Continuer");
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Destination, 2000));
    click_text(window(), "Enregistrer");
    ASSERT_TRUE(wait_for_screen(app(), ScreenId::Result));
    ASSERT_TRUE(app().result_succeeded()) << app().result_message().toStdString();
    EXPECT_EQ(app().result_title(), "Déchiffrement réussi");
    // Decryption restores into "Documents_dechiffre", which holds the archived top folder
    // "Documents".
    const fs::path restored = dir() / "Documents_dechiffre";
    EXPECT_EQ(app().result_message().toStdString(),
              "Fichiers restitués dans : " + restored.string());
    EXPECT_EQ(tree_of(restored / "Documents"), original);
    // No engine temporaries may remain in the folder after the decryption.
    EXPECT_TRUE(leftover_temporaries(dir()).empty());
}

}  // namespace
}  // namespace kestrune::gui::testing
