// The password screen's values as the bridge writes them, through the real window.
#include <gtest/gtest.h>

#include "password_policy.h"
#include "road_support.h"

namespace kestrune::gui::testing {
namespace {

using PasswordDisplay = AppFixture;

struct Shown {
    bool length_ok, score_ok, confirm_filled, passwords_match, can_continue;
};

Shown shown(AppWindow& app) {
    return {app.length_ok(), app.score_ok(), app.confirm_filled(), app.passwords_match(),
            app.can_continue()};
}

// Each case sets the mode, writes both entries through the bridge's edit events, then checks the
// five flags and compares the strength score, label and warning with what assess_password gives
// for the same text. The password error must stay empty in every case.
TEST_F(PasswordDisplay, Table) {
    const std::string twelve = "Summer2019!!";
    // The first case needs 12 characters and a score of exactly 3 to continue. If the assessment
    // ever scores this text differently, the table's expectations no longer hold, so the test
    // stops here instead of reporting misleading rows.
    ASSERT_EQ(assess_password(twelve).score, 3) << "fixture must score exactly 3";
    // Eleven characters, one fewer than `twelve`, yet strong enough: its case shows that a good
    // score alone does not let the user continue when the length check fails.
    const std::string eleven = "kX9#vQ2!mZ7";
    ASSERT_GE(assess_password(eleven).score, 3);
    struct Case {
        const char* name;
        bool encrypt;
        std::string password, confirm;
        Shown expected;
    };
    // In decrypt mode the length, score and confirmation flags all read false, and can_continue
    // follows only from a non-empty password. So "a" with an empty confirmation can continue,
    // while an empty password cannot.
    const Case cases[] = {
        {"12 characters, score 3, equal confirmation",
         true,
         twelve,
         twelve,
         {true, true, true, true, true}},
        {"one changed character", true, twelve, "Summer2019!?", {true, true, true, false, false}},
        {"empty confirmation", true, twelve, "", {true, true, false, false, false}},
        {"both empty", true, "", "", {false, false, false, false, false}},
        {"11 characters, strong", true, eleven, eleven, {false, true, true, true, false}},
        {"decrypting, one character", false, "a", "", {false, false, false, false, true}},
        {"decrypting, cleared", false, "", "", {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        choose_mode(c.encrypt);
        // Both fields are written in every case, so whatever the previous case left in them is
        // replaced.
        enter_password(QString::fromStdString(c.password), QString::fromStdString(c.confirm));
        const Shown s = shown(app());
        EXPECT_EQ(s.length_ok, c.expected.length_ok);
        EXPECT_EQ(s.score_ok, c.expected.score_ok);
        EXPECT_EQ(s.confirm_filled, c.expected.confirm_filled);
        EXPECT_EQ(s.passwords_match, c.expected.passwords_match);
        EXPECT_EQ(s.can_continue, c.expected.can_continue);
        const PasswordAssessment a = assess_password(c.password);
        EXPECT_EQ(app().strength_score(), a.score);
        EXPECT_EQ(app().strength_label().toStdString(), a.label);
        // A missing warning must show as an empty string on the window.
        EXPECT_EQ(app().password_warning().toStdString(), a.warning.value_or(""));
        EXPECT_EQ(app().password_error(), "");
    }
}

// After a valid encrypting entry and a chosen output file, switching to decrypt must clear both
// fields, reset the strength to that of an empty password, and forget the output.
TEST_F(PasswordDisplay, ModeChangeForgetsEntriesAndChosenOutput) {
    choose_mode(true);
    enter_password(kGoodPassword, kGoodPassword);
    // Asserted first, so that the false can_continue below comes from the mode change and not from
    // an entry that never passed.
    ASSERT_TRUE(app().can_continue());
    // The output is written straight onto the destination state, as choosing a file would, so the
    // check at the end shows that the mode change drops it.
    bridge().dest->output = (dir() / "chosen.enc").string();
    choose_mode(false);
    EXPECT_TRUE(bridge().password->password.empty());
    EXPECT_TRUE(bridge().password->confirm.empty());
    EXPECT_EQ(app().strength_score(), assess_password("").score);
    EXPECT_FALSE(app().confirm_filled());
    EXPECT_FALSE(app().can_continue());
    EXPECT_FALSE(bridge().dest->output.has_value());
}

// The destination's "Annuler" brings back a new password screen with empty fields: everything it
// shows, and what a start then uses, describes those empty fields, in both modes.
TEST_F(PasswordDisplay, AScreenShownAgainDescribesItsEmptyFields) {
    write_file(dir() / "note.txt", "x");
    select({dir() / "note.txt"});
    const PasswordAssessment empty = assess_password("");
    // Each round clicks the main screen's mode button itself instead of calling choose_mode, so
    // the real button path is exercised.
    for (const bool encrypting : {true, false}) {
        SCOPED_TRACE(encrypting ? "encrypt" : "decrypt");
        app().set_current_screen(ScreenId::Main);
        QCoreApplication::processEvents();
        click(window(), find_button(window(), encrypting ? "🔒  Chiffrer" : "🔓  Déchiffrer"));
        ASSERT_TRUE(wait_for_screen(app(), ScreenId::Password, 2000));
        type_into(window(), find_named(window(), "PasswordField"), kGoodPassword);
        if (encrypting) {
            // Only encrypt mode has a confirmation field to fill. In decrypt mode the password
            // alone must enable continuing.
            type_into(window(), find_named(window(), "ConfirmationField"), kGoodPassword);
        }
        ASSERT_TRUE(app().can_continue());
        click(window(), find_button(window(), "Continuer"));
        ASSERT_TRUE(wait_for_screen(app(), ScreenId::Destination, 2000));
        click(window(), find_button(window(), "Annuler"));
        ASSERT_TRUE(wait_for_screen(app(), ScreenId::Password, 2000));

        // From here the checks read the QML fields' own text and the button state as well as the
        // bridge's flags, so a screen that shows stale text would fail even if the flags are
        // reset.
        EXPECT_EQ(find_named(window(), "PasswordField")->property("text").toString(), "");
        EXPECT_FALSE(find_button(window(), "Continuer")->isEnabled());
        EXPECT_FALSE(app().can_continue());
        EXPECT_EQ(app().strength_score(), empty.score);
        EXPECT_EQ(app().strength_label().toStdString(), empty.label);
        EXPECT_FALSE(app().length_ok());
        EXPECT_FALSE(app().score_ok());
        EXPECT_FALSE(app().confirm_filled());
        EXPECT_FALSE(app().passwords_match());
        if (encrypting) {
            EXPECT_EQ(find_named(window(), "ConfirmationField")->property("text").toString(), "");
            EXPECT_EQ(find_named(window(), "StrengthLabel")->property("text").toString(),
                      QString::fromStdString("Robustesse : " + empty.label));
            // With empty fields, no criterion may show a check mark.
            EXPECT_FALSE(find_named(window(), "CriteriaChecklist")
                             ->property("text")
                             .toString()
                             .contains(QStringLiteral("✓")));
        }
        // A start from here has no password to use.
        app().set_current_screen(ScreenId::Progress);
        // The test forces the progress screen and raises the start directly, skipping the screens
        // in between, so the job sees the emptied password state as it is.
        app().raise(encrypting ? "start_encryption" : "start_decryption");
        ASSERT_TRUE(wait_for_screen(app(), ScreenId::Result, 2000));
        // The refusal title depends on the mode: encrypting refuses the empty password, decrypting
        // asks for one.
        EXPECT_EQ(app().result_title().toStdString(),
                  encrypting ? "Mot de passe refusé" : "Mot de passe requis");
        // The refused start must not leave a job marked as running.
        EXPECT_FALSE(bridge().encryption->running);
    }
}

}  // namespace
}  // namespace kestrune::gui::testing
