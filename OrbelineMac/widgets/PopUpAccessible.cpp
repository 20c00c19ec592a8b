#include "widgets/PopUpAccessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QPointer>

#include <utility>

#include "widgets/LabelledControl.h"

namespace ob::PopUpAccessible {

namespace {

// The pop-up's text interface is read-only: it answers with the chosen item.
class PopUp : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit PopUp(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox), shown_(box->currentText()) {
        // A new choice reaches a screen reader as a change of the text it reads.
        QObject::connect(box, &QComboBox::currentTextChanged, box, [box = QPointer<QComboBox>(box), this](const QString& now) {
            if (!box) return;
            QAccessibleTextUpdateEvent event(box, 0, std::exchange(shown_, now), now);
            QAccessible::updateAccessibility(&event);
        });
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return box()->currentText();
        if (kind != QAccessible::Name) return QAccessibleWidget::text(kind);
        if (!box()->accessibleName().isEmpty()) return box()->accessibleName();
        const QString caption = captionText(*box());
        // Without a name or a caption the chosen item is all a listener can be told.
        return caption.isEmpty() ? box()->currentText() : caption;
    }

    // The items' list, as Qt's own description has it.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == box()->view() ? 0 : -1;
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = box()->view()->isVisible();
        return state;
    }

    QStringList actionNames() const override {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action != showMenuAction() && action != pressAction()) return QAccessibleWidget::doAction(action);
        if (box()->view()->isVisible()) box()->hidePopup();
        else box()->showPopup();
    }

    QString text(int start, int end) const override { return box()->currentText().mid(start, end - start); }
    int characterCount() const override { return int(box()->currentText().size()); }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
    QString shown_;
};

// Asked for each class of an object from the most derived up; answers for a combo box that
// cannot be typed into, and leaves an editable one to Qt.
QAccessibleInterface* describe(const QString& className, QObject* object) {
    if (className != QLatin1String("QComboBox")) return nullptr;
    auto* box = qobject_cast<QComboBox*>(object);
    if (!box || box->isEditable()) return nullptr;
    return new PopUp(box);
}

}  // namespace

void install() {
    static const bool installed = [] {
        QAccessible::installFactory(&describe);
        return true;
    }();
    (void)installed;
}

}  // namespace ob::PopUpAccessible
