// Renders the password, progress and result screens offscreen in both colour schemes into the
// screenshot folder, for looking at, and checks the screen background on each image.
#include <QImage>
#include <QQmlContext>
#include <QQmlExpression>

#include <gtest/gtest.h>

#include "road_support.h"

namespace kestrune::gui::testing {
namespace {

using ScreensScreenshots = AppFixture;

// Flips the theme as the top bar does, in the scope of the screen shown, so that it reaches the
// very Palette the screens read.
void set_dark(QQuickWindow* window, bool dark) {
    QQuickItem* screen = find_item(window->contentItem(), [](QQuickItem* item) {
        return item->objectName().endsWith("Screen") && qmlContext(item) != nullptr;
    });
    ASSERT_NE(screen, nullptr);
    ASSERT_FALSE(screen->childItems().isEmpty());
    // A child's context is the screen file's own, with its imports; the root's is its slot's.
    QQuickItem* inner = screen->childItems().front();
    QQmlExpression set(qmlContext(inner), inner,
                       dark ? "K.Palette.dark_scheme = true" : "K.Palette.dark_scheme = false");
    set.evaluate();
    ASSERT_FALSE(set.hasError()) << set.error().toString().toStdString();
}

TEST_F(ScreensScreenshots, PasswordProgressAndResultScreens) {
    const QString folder = screenshot_folder();
    struct Shot {
        const char* name;
        std::function<void()> prepare;
    };
    const Shot shots[] = {
        {"password-encrypt",
         [&] {
             choose_mode(true);
             enter_password("monkeybanana", "monkeybananb");
         }},
        {"password-decrypt",
         [&] {
             choose_mode(false);
             enter_password("abc", "");
         }},
        {"progress",
         [&] {
             app().set_encrypt_mode(true);
             app().set_progress_percent(63);
             app().set_progress_text("Chunk 5 / 8");
             app().set_current_screen(ScreenId::Progress);
         }},
        {"result-success",
         [&] {
             app().set_result_succeeded(true);
             app().set_result_title("Chiffrement réussi");
             app().set_result_message("Fichier créé : /home/user/Documents.enc");
             app().set_current_screen(ScreenId::Result);
         }},
        {"result-skipped",
         [&] {
             QString message = QStringLiteral(
                 "Fichier créé : /home/user/rapport.enc (12 élément(s) ignoré(s), voir détails "
                 "ci-dessous)");
             for (int i = 0; i < 12; ++i) {
                 message += QStringLiteral(
                                "\n/home/user/dossier/lien%1 : lien symbolique ignoré "
                                "(non suivi)")
                                .arg(i);
             }
             app().set_result_succeeded(true);
             app().set_result_title("Chiffrement réussi");
             app().set_result_message(message);
             app().set_current_screen(ScreenId::Result);
         }},
        {"result-failure",
         [&] {
             app().set_result_succeeded(false);
             app().set_result_title("Mot de passe incorrect");
             app().set_result_message("mot de passe incorrect");
             app().set_current_screen(ScreenId::Result);
         }},
    };
    for (const bool dark : {false, true}) {
        for (const Shot& shot : shots) {
            SCOPED_TRACE(shot.name);
            shot.prepare();
            set_dark(window(), dark);
            const QImage image = window()->grabWindow();
            ASSERT_FALSE(image.isNull());
            const QString path = QStringLiteral("%1/screens-%2-%3.png")
                                     .arg(folder, shot.name, dark ? "dark" : "light");
            EXPECT_TRUE(image.save(path));
            // Just inside the screen's left padding, below the top bar.
            const QColor background = image.pixelColor(8, image.height() - 8);
            EXPECT_EQ(background.name().toStdString(), dark ? "#16171b" : "#f5f6f8");
        }
    }
    set_dark(window(), false);
}

}  // namespace
}  // namespace kestrune::gui::testing
