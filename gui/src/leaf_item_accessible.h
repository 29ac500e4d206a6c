// The accessible interface of a Qt Quick item drawn as one leaf of the tree, which the
// application's own interfaces (password fields, push buttons, progress bar) share.
#pragma once

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickItem>
#include <QQuickWindow>

namespace kestrune::gui {

// A leaf item: no children, the window's geometry, the parent the toolkit would give it.
class LeafItemAccessible : public QAccessibleObject {
  public:
    explicit LeafItemAccessible(QQuickItem* item) : QAccessibleObject(item) {}

    QWindow* window() const override { return item()->window(); }

    QAccessibleInterface* parent() const override {
        QQuickWindow* w = item()->window();
        for (QQuickItem* p = item()->parentItem(); p != nullptr; p = p->parentItem()) {
            if (w != nullptr && p == w->contentItem()) {
                return QAccessible::queryAccessibleInterface(w);
            }
            if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(p)) {
                return iface;
            }
        }
        return nullptr;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QRect rect() const override {
        QQuickWindow* w = item()->window();
        if (w == nullptr || !item()->isVisible()) {
            return {};
        }
        const QPointF scene = item()->mapToScene(QPointF(0, 0));
        return {w->mapToGlobal(scene.toPoint()),
                QSize(static_cast<int>(item()->width()), static_cast<int>(item()->height()))};
    }

  protected:
    QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }

    QAccessible::State visible_state() const {
        QAccessible::State s;
        QWindow* w = item()->window();
        s.invisible = w == nullptr || !w->isVisible() || !item()->isVisible() ||
                      qFuzzyIsNull(item()->opacity());
        return s;
    }
};

}  // namespace kestrune::gui
