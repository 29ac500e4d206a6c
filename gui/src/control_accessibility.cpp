/*
 * Gives assistive technologies their own view of two kinds of Qt Quick items through an
 * accessibility factory. control_factory builds a PushButtonAccessible for an item whose
 * push_button property is true, or a ProgressBarAccessible for one that has a progress_percent
 * property. Both read the item's properties afresh on every query, and both take their name, and
 * the button also its description, from the item's Accessible attached object, which is found by
 * class name among its children. install_control_accessibility registers the factory with
 * QAccessible.
 */
#include "control_accessibility.h"

#include "leaf_item_accessible.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QAccessibleValueInterface>
#include <QQuickItem>
#include <QQuickWindow>

namespace kestrune::gui {
namespace {

// The item's `Accessible` attached object, created by the toolkit as a child of the item; its
// `name` and `description` are what the QML gives.
QObject* attached_of(QQuickItem* item) {
    // The attached object is matched by class name because its type is not reachable here; the
    // first match wins, and nullptr comes back when the item has no such child.
    for (QObject* child : item->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0) {
            return child;
        }
    }
    return nullptr;
}

// An item without an attached object gives empty text, so a missing name reads as empty instead of
// failing.
QString attached_text(QQuickItem* item, const char* name) {
    QObject* attached = attached_of(item);
    return attached != nullptr ? attached->property(name).toString() : QString();
}

class PushButtonAccessible final : public LeafItemAccessible, public QAccessibleActionInterface {
  public:
    using LeafItemAccessible::LeafItemAccessible;

    QAccessible::Role role() const override { return QAccessible::Button; }

    QAccessible::State state() const override {
        // Starts from the shared visible state and overrides only the fields a button answers from
        // its own properties.
        QAccessible::State s = visible_state();
        // isEnabled() is false as well below a disabled ancestor.
        s.disabled = !item()->isEnabled();
        // A disabled button is never reported as focusable.
        s.focusable = !s.disabled;
        s.focused = item()->hasActiveFocus();
        s.pressed = item()->property("pressed").toBool();
        s.defaultButton = item()->property("highlighted").toBool();
        return s;
    }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name: {
                const QString name = attached_text(item(), "name");
                // A non-empty Accessible.name wins; otherwise the button's visible text names it,
                // e.g. an empty attached name and text "OK" give "OK".
                return name.isEmpty() ? item()->property("text").toString() : name;
            }
            case QAccessible::Description:
                return attached_text(item(), "description");
            default:
                return {};
        }
    }
    // Name and description come from the QML, so writes from outside are ignored.
    void setText(QAccessible::Text, const QString&) override {}

    // Only the action interface is added here; every other type is left to the base class.
    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ActionInterface) {
            return static_cast<QAccessibleActionInterface*>(this);
        }
        return QAccessibleObject::interface_cast(t);
    }

    // A disabled button offers nothing to do.
    QStringList actionNames() const override {
        if (!item()->isEnabled()) {
            return {};
        }
        return {pressAction(), setFocusAction()};
    }
    void doAction(const QString& name) override {
        if (!item()->isEnabled()) {
            return;
        }
        if (name == pressAction()) {
            // Invoking the signal by name emits clicked, so the handlers connected to it run as
            // for a pointer click.
            QMetaObject::invokeMethod(item(), "clicked");
        } else if (name == setFocusAction()) {
            item()->forceActiveFocus();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

class ProgressBarAccessible final : public LeafItemAccessible, public QAccessibleValueInterface {
  public:
    using LeafItemAccessible::LeafItemAccessible;

    QAccessible::Role role() const override { return QAccessible::ProgressBar; }
    QAccessible::State state() const override { return visible_state(); }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name:
                return attached_text(item(), "name");
            case QAccessible::Value:
                // The value is the percentage with a unit, e.g. progress_percent 42 gives "42 %".
                return QString::number(percent()) + QStringLiteral(" %");
            default:
                return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ValueInterface) {
            return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleObject::interface_cast(t);
    }

    // The bar shows the job's progress; nothing outside may move it.
    QVariant currentValue() const override { return percent(); }
    void setCurrentValue(const QVariant&) override {}
    // The range is fixed at 0 to 100 whatever the property holds.
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

  private:
    // Read on each call; a value that does not convert to an integer reads as 0.
    int percent() const { return item()->property("progress_percent").toInt(); }
};

// Asked once per class of the object's hierarchy, most derived first; answers on the first.
QAccessibleInterface* control_factory(const QString& class_name, QObject* object) {
    // Comparing class_name with the object's own class name is what limits the answer to the first
    // call; calls for its base classes return nullptr, so only one interface is built.
    if (object == nullptr || class_name != QLatin1String(object->metaObject()->className())) {
        return nullptr;
    }
    // Only Qt Quick items are handled; any other object is left to the other factories.
    auto* item = qobject_cast<QQuickItem*>(object);
    if (item == nullptr) {
        return nullptr;
    }
    // push_button is tested first, so an item carrying both properties becomes a button.
    if (item->property("push_button").toBool()) {
        return new PushButtonAccessible(item);
    }
    // isValid tests only that the property exists, so an item at 0 % still becomes a progress bar.
    if (item->property("progress_percent").isValid()) {
        return new ProgressBarAccessible(item);
    }
    return nullptr;
}

}  // namespace

void install_control_accessibility() {
    // The last factory installed is asked first; installing the same one again changes nothing.
    QAccessible::installFactory(control_factory);
}

}  // namespace kestrune::gui
