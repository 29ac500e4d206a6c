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

TEST_F(PasswordDisplay, Table) {
    const std::string twelve = "Summer2019!!";
    ASSERT_EQ(assess_password(twelve).score, 3) << "fixture must score exactly 3";
    const std::string eleven = "kX9#vQ2!mZ7";
    ASSERT_GE(assess_password(eleven).score, 3);
    struct Case {
        const char* name;
        bool encrypt;
        std::string password, confirm;
        Shown expected;
    };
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
        EXPECT_EQ(app().password_warning().toStdString(), a.warning.value_or(""));
        EXPECT_EQ(app().password_error(), "");
    }
}

TEST_F(PasswordDisplay, ModeChangeForgetsEntriesAndChosenOutput) {
    choose_mode(true);
    enter_password(kGoodPassword, kGoodPassword);
    ASSERT_TRUE(app().can_continue());
    bridge().dest->output = (dir() / "chosen.enc").string();
    choose_mode(false);
    EXPECT_TRUE(bridge().password->password.empty());
    EXPECT_TRUE(bridge().password->confirm.empty());
    EXPECT_EQ(app().strength_score(), assess_password("").score);
    EXPECT_FALSE(app().confirm_filled());
    EXPECT_FALSE(app().can_continue());
    EXPECT_FALSE(bridge().dest->output.has_value());
}

// The screen comes back empty after the destination's "Annuler" while the bridge keeps the
// entries and the values computed from them.
TEST_F(PasswordDisplay, ScreenShownAgainKeepsBridgeEntries) {
    choose_mode(true);
    enter_password(kGoodPassword, kGoodPassword);
    app().set_current_screen(ScreenId::Destination);
    app().set_current_screen(ScreenId::Password);
    QCoreApplication::processEvents();
    QQuickItem* field = find_named(window(), "PasswordField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->property("text").toString(), "");
    EXPECT_EQ(find_named(window(), "ConfirmationField")->property("text").toString(), "");
    EXPECT_TRUE(find_button(window(), "Continuer")->isEnabled());
    EXPECT_EQ(bridge().password->password.view(), kGoodPassword);
    // Typing a new password compares it with the earlier confirmation.
    type_into(window(), field, "another-password-entirely");
    EXPECT_TRUE(app().confirm_filled());
    EXPECT_FALSE(app().passwords_match());
    EXPECT_NE(find_named(window(), "MismatchMessage"), nullptr);
}

}  // namespace
}  // namespace kestrune::gui::testing
