// What the start screen offers assistive technologies, read through Qt's accessibility
// interfaces on the real window and bridge.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gui_test_support.h"
#include "selection.h"

namespace kestrune::gui {
namespace {

struct Node {
    QAccessible::Role role;
    QString name;
    bool operator==(const Node&) const = default;
};

void PrintTo(const Node& node, std::ostream* out) {
    *out << "{" << node.role << ", \"" << node.name.toStdString() << "\"}";
}

// Every node below `iface`, depth first, in the order an assistive technology walks them.
void collect(QAccessibleInterface* iface, std::vector<Node>& out) {
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (child == nullptr || child->state().invisible) {
            continue;
        }
        out.push_back({child->role(), child->text(QAccessible::Name)});
        collect(child, out);
    }
}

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
        std::ofstream(root_ / "notes.txt") << "hello";
        add_paths_to_selection(*app_->bridge.picker, {(root_ / "notes.txt").string()});
        app_->window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app_->window.get()));
        // The offscreen platform has no accessibility bridge: tell the toolkit's controls that
        // an assistive technology listens, so that they take their roles as on a desktop.
        QAccessible::setActive(true);
    }
    void TearDown() override { QAccessible::setActive(false); }

    QAccessibleInterface* root() {
        return QAccessible::queryAccessibleInterface(app_->window.get());
    }
};

TEST_F(StartScreenAccessibility, EveryTextIsExposedWithItsOwnLabel) {
    using R = QAccessible::Role;
    std::vector<Node> nodes;
    collect(root(), nodes);
    const std::vector<Node> expected = {
        {R::StaticText, "Chiffrement de fichiers"},
        {R::StaticText, "i"},
        {R::StaticText, "Que souhaitez-vous faire ?"},
        {R::StaticText, "🔒  Chiffrer"},
        {R::StaticText, "Protéger des fichiers ou dossiers"},
        {R::StaticText, "🔓  Déchiffrer"},
        {R::StaticText, "Restituer une archive .enc"},
        {R::StaticText, "Sélection actuelle (1 élément(s))"},
        {R::Pane, ""},  // the toolkit's scroll view around the list
        {R::List, ""},
        {R::StaticText, "📄"},
        {R::StaticText, "notes.txt"},
        {R::StaticText, "5 o"},
        {R::StaticText, "✕"},
        {R::StaticText, "⬇"},
        {R::StaticText, "Glissez vos fichiers ou dossiers ici"},
        {R::StaticText, "ou"},
        {R::Button, "Parcourir…"},
    };
    EXPECT_EQ(nodes, expected);
}

TEST_F(StartScreenAccessibility, TheRowsAreInsideTheListAndOnlyTheButtonCanBePressed) {
    QAccessibleInterface* list = find_role(root(), QAccessible::List);
    ASSERT_NE(list, nullptr);
    std::vector<Node> rows;
    collect(list, rows);
    EXPECT_EQ(rows, (std::vector<Node>{{QAccessible::StaticText, "📄"},
                                       {QAccessible::StaticText, "notes.txt"},
                                       {QAccessible::StaticText, "5 o"},
                                       {QAccessible::StaticText, "✕"}}));

    // Only the push button can be pressed through the accessibility interfaces: the cards, the
    // rows and the remove button answer the pointer alone.
    std::vector<QAccessibleInterface*> pending = {root()};
    std::vector<QString> pressable;
    while (!pending.empty()) {
        QAccessibleInterface* iface = pending.back();
        pending.pop_back();
        for (int i = 0; i < iface->childCount(); ++i) {
            if (QAccessibleInterface* child = iface->child(i)) {
                pending.push_back(child);
            }
        }
        QAccessibleActionInterface* actions = iface->actionInterface();
        if (actions != nullptr &&
            actions->actionNames().contains(QAccessibleActionInterface::pressAction())) {
            pressable.push_back(iface->text(QAccessible::Name));
        }
    }
    EXPECT_EQ(pressable, std::vector<QString>{"Parcourir…"});
}

}  // namespace
}  // namespace kestrune::gui
