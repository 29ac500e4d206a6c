#include "secret_field_accessibility.h"

#include "leaf_item_accessible.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QAccessibleTextInterface>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

namespace kestrune::gui {
namespace {

// Reads only the field's length and its mask character, never its text.
class SecretFieldAccessible final : public LeafItemAccessible,
                                    public QAccessibleTextInterface,
                                    public QAccessibleActionInterface {
  public:
    using LeafItemAccessible::LeafItemAccessible;

    QAccessible::Role role() const override { return QAccessible::EditableText; }

    QAccessible::State state() const override {
        QAccessible::State s = visible_state();
        s.passwordEdit = true;
        s.readOnly = item()->property("readOnly").toBool();
        s.editable = !s.readOnly;
        s.disabled = !item()->isEnabled();
        s.focusable = item()->isEnabled();
        s.focused = item()->hasActiveFocus();
        return s;
    }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            // The toolkit rewrites the attached accessible name of a masked field: the field
            // carries its own.
            case QAccessible::Name:
                return item()->property("accessible_name").toString();
            case QAccessible::Description:
                return item()->property("placeholderText").toString();
            case QAccessible::Value:
                return masked();
            default:
                return {};
        }
    }
    // Text put in through the bus would never reach the bridge, which hears the user's edits only.
    void setText(QAccessible::Text, const QString&) override {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        if (t == QAccessible::ActionInterface) {
            return static_cast<QAccessibleActionInterface*>(this);
        }
        return QAccessibleObject::interface_cast(t);
    }

    // Text interface: the mask, with the caret and the selection where the field has them. The
    // mask is one word of one line: a unit is one character or the whole mask.
    void selection(int index, int* start, int* end) const override {
        *start = 0;
        *end = 0;
        if (index == 0 && selectionCount() == 1) {
            *start = item()->property("selectionStart").toInt();
            *end = item()->property("selectionEnd").toInt();
        }
    }
    int selectionCount() const override {
        return item()->property("selectionStart").toInt() !=
                       item()->property("selectionEnd").toInt()
                   ? 1
                   : 0;
    }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override {
        item()->setProperty("cursorPosition", position);
    }
    QString text(int start, int end) const override {
        const QString all = masked();
        start = qBound(0, start, all.size());
        end = qBound(start, end, all.size());
        return all.mid(start, end - start);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                         int* end) const override {
        const int count = characterCount();
        if (offset < 0 || offset > count) {
            *start = *end = -1;
            return {};
        }
        if (boundary == QAccessible::CharBoundary) {
            *start = std::min(offset, std::max(count - 1, 0));
            *end = std::min(*start + 1, count);
        } else {
            *start = 0;
            *end = count;
        }
        return text(*start, *end);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                             int* end) const override {
        if (boundary != QAccessible::CharBoundary || offset <= 0 || offset > characterCount()) {
            *start = *end = -1;
            return {};
        }
        return textAtOffset(offset - 1, boundary, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                            int* end) const override {
        if (boundary != QAccessible::CharBoundary || offset < 0 || offset + 1 >= characterCount()) {
            *start = *end = -1;
            return {};
        }
        return textAtOffset(offset + 1, boundary, start, end);
    }
    int characterCount() const override { return item()->property("length").toInt(); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = offset;
        *end = offset;
        return {};
    }

    // Action interface: focus, as the toolkit offers on its own fields.
    QStringList actionNames() const override {
        if (!state().focusable) {
            return {};
        }
        return {setFocusAction()};
    }
    void doAction(const QString& name) override {
        if (name == setFocusAction() && item()->isEnabled()) {
            item()->forceActiveFocus();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QString masked() const {
        const QString glyph = item()->property("passwordCharacter").toString();
        return QString(characterCount(), glyph.isEmpty() ? QChar(0x2022) : glyph.front());
    }
};

// Asked once per class of the object's hierarchy, most derived first; answers on the first.
QAccessibleInterface* secret_field_factory(const QString& class_name, QObject* object) {
    if (object == nullptr || class_name != QLatin1String(object->metaObject()->className())) {
        return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(object);
    if (item == nullptr || !item->property("secret_field").toBool()) {
        return nullptr;
    }
    return new SecretFieldAccessible(item);
}

}  // namespace

void install_secret_field_accessibility() {
    // The last factory installed is asked first; installing the same one again changes nothing.
    QAccessible::installFactory(secret_field_factory);
}

}  // namespace kestrune::gui
