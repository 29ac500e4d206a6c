// What the screens offer assistive technologies, read through Qt's accessibility interfaces on
// the real window and bridge.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gui_test_support.h"
#include "list_models.h"
#include "road_support.h"
#include "selection.h"

namespace kestrune::gui {
namespace {

// One accessible node as the tests compare it: its role and its Name text only.
struct Node {
    QAccessible::Role role;
    QString name;
    bool operator==(const Node&) const = default;
};

// Lets googletest print a Node in a failure message instead of its raw bytes.
void PrintTo(const Node& node, std::ostream* out) {
    *out << "{" << node.role << ", \"" << node.name.toStdString() << "\"}";
}

// Every node below `iface`, depth first, in the order an assistive technology walks them.
void collect(QAccessibleInterface* iface, std::vector<Node>& out) {
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        // Skipping an invisible child also skips everything below it, so hidden screens add
        // nothing to the list.
        if (child == nullptr || child->state().invisible) {
            continue;
        }
        out.push_back({child->role(), child->text(QAccessible::Name)});
        collect(child, out);
    }
}

// Unlike collect, does not skip invisible nodes. Returns the first match in depth-first order, or
// null.
QAccessibleInterface* find_role(QAccessibleInterface* iface, QAccessible::Role role) {
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (child == nullptr) {
            continue;
        }
        if (child->role() == role) {
            return child;
        }
        if (QAccessibleInterface* found = find_role(child, role)) {
            return found;
        }
    }
    return nullptr;
}

class StartScreenAccessibility : public testing::AppInScratchHome {
  protected:
    void SetUp() override {
        AppInScratchHome::SetUp();
        // A 5-byte file, which the list shows as "5 o".
        std::ofstream(root_ / "notes.txt") << "hello";
        add_paths_to_selection(*app_->bridge.picker, {(root_ / "notes.txt").string()});
        // The window must be exposed before accessibility is turned on, so the scene exists when
        // the interfaces are queried.
        app_->window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app_->window.get()));
        // The offscreen platform has no accessibility bridge: tell the toolkit's controls that
        // an assistive technology listens, so that they take their roles as on a desktop.
        QAccessible::setActive(true);
    }
    // Turns accessibility off again, so the next test starts inactive.
    void TearDown() override { QAccessible::setActive(false); }

    QAccessibleInterface* root() {
        return QAccessible::queryAccessibleInterface(app_->window.get());
    }
};

TEST_F(StartScreenAccessibility, EveryTextIsExposedWithItsOwnLabel) {
    using R = QAccessible::Role;
    std::vector<Node> nodes;
    collect(root(), nodes);
    // The order is the depth-first walk. Decorative glyphs such as "📄" and "✕" appear as their own
    // static texts, next to the buttons that carry the spoken names.
    const std::vector<Node> expected = {
        {R::StaticText, "Chiffrement de fichiers"},
        {R::Button, "Thème clair ou sombre"},
        {R::StaticText, "i"},
        {R::Button, "Informations"},
        {R::StaticText, "Que souhaitez-vous faire ?"},
        {R::StaticText, "🔒  Chiffrer"},
        {R::StaticText, "Protéger des fichiers ou dossiers"},
        {R::Button, "Chiffrer"},
        {R::StaticText, "🔓  Déchiffrer"},
        {R::StaticText, "Restituer une archive .enc"},
        {R::Button, "Déchiffrer"},
        {R::StaticText, "Sélection actuelle (1 élément(s))"},
        {R::Pane, ""},  // the toolkit's scroll view around the list
        {R::List, ""},
        {R::ListItem, "notes.txt"},
        {R::StaticText, "📄"},
        {R::StaticText, "notes.txt"},
        {R::StaticText, "5 o"},
        {R::StaticText, "✕"},
        {R::Button, "Supprimer de la sélection : notes.txt"},
        {R::StaticText, "⬇"},
        {R::StaticText, "Glissez vos fichiers ou dossiers ici"},
        {R::StaticText, "ou"},
        {R::Button, "Parcourir…"},
    };
    EXPECT_EQ(nodes, expected);
}

// Collecting from the list node shows that the row's texts are its descendants rather than
// siblings of the list.
TEST_F(StartScreenAccessibility, TheRowsAreInsideTheListAndEveryButtonCanBePressed) {
    QAccessibleInterface* list = find_role(root(), QAccessible::List);
    ASSERT_NE(list, nullptr);
    std::vector<Node> rows;
    collect(list, rows);
    EXPECT_EQ(rows,
              (std::vector<Node>{{QAccessible::ListItem, "notes.txt"},
                                 {QAccessible::StaticText, "📄"},
                                 {QAccessible::StaticText, "notes.txt"},
                                 {QAccessible::StaticText, "5 o"},
                                 {QAccessible::StaticText, "✕"},
                                 {QAccessible::Button, "Supprimer de la sélection : notes.txt"}}));

    // Everything the pointer can press, and nothing else, can be pressed through the
    // accessibility interfaces.
    std::vector<QAccessibleInterface*> pending = {root()};
    std::vector<QString> pressable;
    while (!pending.empty()) {
        // A stack, so the walk goes depth first with children in reverse order; unlike collect, it
        // also enters invisible nodes.
        QAccessibleInterface* iface = pending.back();
        pending.pop_back();
        for (int i = 0; i < iface->childCount(); ++i) {
            if (QAccessibleInterface* child = iface->child(i)) {
                pending.push_back(child);
            }
        }
        // Only nodes that offer the press action are recorded, whatever their role.
        QAccessibleActionInterface* actions = iface->actionInterface();
        if (actions != nullptr &&
            actions->actionNames().contains(QAccessibleActionInterface::pressAction())) {
            pressable.push_back(iface->text(QAccessible::Name));
        }
    }
    // Sorted because the stack order differs from the screen order; the check is on the set of
    // names.
    std::ranges::sort(pressable);
    EXPECT_EQ(pressable, (std::vector<QString>{
                             "Chiffrer", "Déchiffrer", "Informations", "Parcourir…",
                             "Supprimer de la sélection : notes.txt", "Thème clair ou sombre"}));
}

// The other screens, each shown as the slots show it, with the toolkit told that an assistive
// technology listens once the screen exists (the offscreen platform never says so itself, and
// only then do the toolkit's controls take their roles).
class ScreenAccessibility : public testing::ShownAppInScratchHome {
  protected:
    // Events are processed between setting the screen and activating accessibility, so the QML
    // screen exists when the toolkit is told a listener is present.
    void show(ScreenId screen) {
        app().set_current_screen(screen);
        QCoreApplication::processEvents();
        QAccessible::setActive(true);
    }
    QAccessibleInterface* root_of_window() {
        return QAccessible::queryAccessibleInterface(window());
    }
    std::vector<Node> nodes() {
        std::vector<Node> out;
        collect(QAccessible::queryAccessibleInterface(window()), out);
        return out;
    }
};

// Its substrings "phrase" and "ma-" are what the leak checks search for; the secret is 20
// characters long.
constexpr const char* kSecret = "ma-phrase-secrete-42";

// Collects every editable text depth first, including invisible ones, which is why each case
// expects exactly the fields of the shown screen.
std::vector<QAccessibleInterface*> editable_texts(QAccessibleInterface* iface) {
    std::vector<QAccessibleInterface*> found;
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (child == nullptr) {
            continue;
        }
        if (child->role() == QAccessible::EditableText) {
            found.push_back(child);
        }
        const auto below = editable_texts(child);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

// Every way a client of the accessibility bus reads a text field's content.
std::vector<QString> everything_readable(QAccessibleInterface* field) {
    std::vector<QString> out;
    for (QAccessible::Text t :
         {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help}) {
        out.push_back(field->text(t));
    }
    // Without a text interface, only the four named texts are returned.
    QAccessibleTextInterface* text = field->textInterface();
    if (text == nullptr) {
        return out;
    }
    const int count = text->characterCount();
    out.push_back(text->text(0, count));
    // Asks for 64 characters, more than the 20 typed, to read whatever lies past the reported
    // count.
    out.push_back(text->text(0, 64));
    // The units of the bus's text queries (the toolkit's own search never ends for NoBoundary).
    for (auto boundary : {QAccessible::CharBoundary, QAccessible::WordBoundary,
                          QAccessible::SentenceBoundary, QAccessible::LineBoundary}) {
        // The offsets filled in are not checked; only the returned texts matter.
        int start = 0;
        int end = 0;
        out.push_back(text->textAtOffset(0, boundary, &start, &end));
        out.push_back(text->textAfterOffset(0, boundary, &start, &end));
        // Asked from the end of the text, the other direction of the same queries.
        out.push_back(text->textBeforeOffset(count, boundary, &start, &end));
    }
    return out;
}

TEST_F(ScreenAccessibility, PasswordFieldsNeverHandOutThePassword) {
    struct Case {
        const char* name;
        bool encrypt;
        bool revealed;
        std::vector<QString> field_names;
    };
    const Case cases[] = {
        {"encrypting, masked", true, false, {"Mot de passe", "Confirmation"}},
        {"encrypting, shown in clear", true, true, {"Mot de passe", "Confirmation"}},
        {"decrypting, masked", false, false, {"Mot de passe"}},
        {"decrypting, shown in clear", false, true, {"Mot de passe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from Main and raises mode_changed, so the bridge takes the new mode
        // into account before the password screen shows.
        app().set_current_screen(ScreenId::Main);
        app().set_encrypt_mode(c.encrypt);
        app().raise("mode_changed");
        show(ScreenId::Password);
        testing::type_into(window(), testing::find_named(window(), "PasswordField"), kSecret);
        if (c.encrypt) {
            testing::type_into(window(), testing::find_named(window(), "ConfirmationField"),
                               kSecret);
            // Proves the typing reached the bridge, so an empty bus reading below cannot come from
            // an empty field.
            EXPECT_TRUE(app().passwords_match()) << "the bridge has what was typed";
        }
        if (c.revealed) {
            testing::click(window(), testing::find_button(window(), "Afficher"));
            ASSERT_NE(testing::find_button(window(), "Masquer"), nullptr);
        }
        // Turned on again after typing and toggling, since the class activates it only once the
        // screen exists.
        QAccessible::setActive(true);

        const auto fields = editable_texts(QAccessible::queryAccessibleInterface(window()));
        ASSERT_EQ(fields.size(), c.field_names.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            QAccessibleInterface* field = fields[i];
            SCOPED_TRACE(c.field_names[i].toStdString());
            EXPECT_EQ(field->text(QAccessible::Name).toStdString(), c.field_names[i].toStdString());
            EXPECT_TRUE(field->state().passwordEdit);
            EXPECT_TRUE(field->state().focusable);
            // The same object must map back to the same interface, so a client reaching the field
            // another way gets the same protected view.
            EXPECT_EQ(QAccessible::queryAccessibleInterface(field->object()), field);
            EXPECT_NE(field->parent(), nullptr);
            ASSERT_NE(field->textInterface(), nullptr);
            // One mask character per character typed, as the field shows it.
            EXPECT_EQ(field->textInterface()->characterCount(), QString(kSecret).size());
            // Matching substrings, not the whole secret, also catches a partial leak.
            for (const QString& read : everything_readable(field)) {
                EXPECT_FALSE(read.contains(QStringLiteral("phrase"))) << read.toStdString();
                EXPECT_FALSE(read.contains(QStringLiteral("ma-"))) << read.toStdString();
            }
            // Writing through the bus would put a text in the field that the bridge never sees.
            field->setText(QAccessible::Value, QStringLiteral("autre"));
            // The field's own text still holds the typed secret, unchanged by the bus write.
            EXPECT_EQ(field->object()->property("text").toString(), QString(kSecret));
        }
    }
}

// The title, the labels, the indicators, the progress and the outcome texts and the buttons of
// each screen, in the order a screen reader walks them, each with its own text as its name.
TEST_F(ScreenAccessibility, EveryScreenExposesItsTextsAndButtons) {
    using R = QAccessible::Role;
    // Every screen begins with this top bar, which each case prepends to its own expected nodes.
    const std::vector<Node> top_bar = {{R::StaticText, "Chiffrement de fichiers"},
                                       {R::Button, "Thème clair ou sombre"},
                                       {R::StaticText, "i"},
                                       {R::Button, "Informations"}};
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<Node> expected;
    };
    const Case cases[] = {
        {"password screen, encrypting",
         [&] {
             app().set_encrypt_mode(true);
             show(ScreenId::Password);
             app().set_strength_label("faible");
             app().set_password_warning("This is similar to a commonly used password.");
             // length_ok gives the ✓ length line of the expected node, while the score line stays
             // ✗.
             app().set_length_ok(true);
             app().set_confirm_filled(true);
             app().set_passwords_match(false);
             app().set_password_error("erreur");
         },
         {{R::StaticText, "Choisissez un mot de passe"},
          {R::StaticText, "Mot de passe"},
          {R::EditableText, "Mot de passe"},
          {R::Button, "Afficher"},
          {R::StaticText, "Robustesse : faible"},
          {R::StaticText, "⚠ This is similar to a commonly used password."},
          {R::StaticText, "✓ Longueur minimale (12 caractères)\n✗ Score de robustesse suffisant"},
          {R::StaticText, "Confirmation"},
          {R::EditableText, "Confirmation"},
          {R::StaticText, "✗ Les deux saisies ne correspondent pas"},
          {R::StaticText, "erreur"},
          {R::Button, "Retour"},
          {R::Button, "Continuer"}}},
        {"password screen, decrypting",
         [&] {
             app().set_encrypt_mode(false);
             app().set_password_error("");
             show(ScreenId::Password);
         },
         {{R::StaticText, "Saisissez le mot de passe"},
          {R::StaticText, "Mot de passe"},
          {R::EditableText, "Mot de passe"},
          {R::Button, "Afficher"},
          {R::Button, "Retour"},
          {R::Button, "Continuer"}}},
        {"progress screen",
         [&] {
             app().set_encrypt_mode(false);
             show(ScreenId::Progress);
             // 63 is shown both as the "63 %" text and as the progress bar's value; the bar's name
             // is the screen title.
             app().set_progress_percent(63);
             app().set_progress_text("Chunk 5 / 8");
         },
         {{R::StaticText, "Déchiffrement en cours…"},
          {R::ProgressBar, "Déchiffrement en cours…"},
          {R::StaticText, "63 %"},
          {R::StaticText, "Chunk 5 / 8"},
          {R::Button, "Annuler"}}},
        {"result screen",
         [&] {
             app().set_result_succeeded(false);
             app().set_result_title("Mot de passe incorrect");
             app().set_result_message("mot de passe incorrect");
             show(ScreenId::Result);
         },
         {{R::StaticText, "❌  Mot de passe incorrect"},
          {R::StaticText, "mot de passe incorrect"},
          {R::Button, "Nouvelle opération"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting to Main first means show() always changes the screen, even when two cases use
        // the same one.
        app().set_current_screen(ScreenId::Main);
        c.prepare();
        QCoreApplication::processEvents();
        std::vector<Node> expected = top_bar;
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(nodes(), expected);
    }
}

TEST_F(ScreenAccessibility, TheInformationScreenExposesItsTextsTabsAndRows) {
    using R = QAccessible::Role;
    show(ScreenId::Info);
    // The same model the bridge gave App, so its size and rows are what the screen shows.
    const auto& licences = *app_->bridge.library_licences;
    // At least two rows are needed for the row checks below, which compare rows 0 and 1.
    ASSERT_GT(licences.size(), 1);
    // The component count in the introduction comes from the model's size.
    const QString introduction =
        QStringLiteral(
            "Composants tiers utilisés par cette application et leur licence "
            "respective (%1 composants, liste générée automatiquement à la "
            "compilation).")
            .arg(licences.size());
    const std::vector<Node> head = {
        {R::StaticText, "Chiffrement de fichiers"},
        {R::Button, "Thème clair ou sombre"},
        {R::StaticText, "i"},
        {R::Button, "Informations"},
        {R::StaticText, "Informations"},
        {R::Button, "Retour"},
        {R::StaticText, "Moteur cryptographique (kestrune_core) v2.1.0"},
        {R::StaticText, "Qt"},
        {R::StaticText, "version " + QString::fromLatin1(qVersion())},
        {R::StaticText, "Licences"},
        {R::PageTab, "Licences"},
        {R::StaticText, "Licence de l'application"},
        {R::PageTab, "Licence de l'application"},
        {R::StaticText, introduction},
        {R::Button, "Textes complets des licences"},
        {R::List, ""},
    };
    const std::vector<Node> all = nodes();
    ASSERT_GT(all.size(), head.size());
    // Only the head is compared, because the rows after the list node depend on which rows are in
    // view.
    EXPECT_EQ(std::vector<Node>(all.begin(), all.begin() + head.size()), head);

    // The rows in view, inside the list, each a list item named by its component over its name
    // and licence lines.
    QAccessibleInterface* list = find_role(root_of_window(), R::List);
    ASSERT_NE(list, nullptr);
    std::vector<Node> rows;
    collect(list, rows);
    ASSERT_GE(rows.size(), 6u);
    // Each row gives three nodes, the list item followed by its name and licence texts, so row i
    // starts at index 3 × i, and two rows need six nodes.
    for (int i = 0; i < 2; ++i) {
        const LibraryLicense& row = *licences.row(i);
        EXPECT_EQ(rows[3 * i], (Node{R::ListItem, row.name}));
        EXPECT_EQ(rows[3 * i + 1], (Node{R::StaticText, row.name}));
        EXPECT_EQ(rows[3 * i + 2], (Node{R::StaticText, row.licence}));
    }

    // The application's licence tab: its introduction and the notice.
    testing::click(window(), testing::find_named(window(), "AppLicenceTab"));
    // Turned on again after the tab switch, as show() does after a screen change.
    QAccessible::setActive(true);
    const std::vector<Node> app_tab = nodes();
    ASSERT_GE(app_tab.size(), 15u);
    // Indices 0 to 12 are the same head as the first tab up to the application licence tab; 13 is
    // the introduction and 14 the notice.
    EXPECT_EQ(app_tab[13].role, R::StaticText);
    EXPECT_TRUE(app_tab[13].name.startsWith("Kestrune est distribué sous la licence MIT"));
    EXPECT_EQ(app_tab[14], (Node{R::StaticText, app().app_licence_text()}));
}

}  // namespace
}  // namespace kestrune::gui
