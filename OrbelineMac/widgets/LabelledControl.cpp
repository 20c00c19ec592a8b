#include "widgets/LabelledControl.h"

#include <QAbstractButton>
#include <QLabel>
#include <QString>

#include "widgets/PopUpAccessible.h"

namespace ob {

void labelControl(QLabel& caption, QWidget& control) {
    PopUpAccessible::install();
    caption.setBuddy(&control);
    // Text fields and plain views take their name from the caption as Qt asks for it; a button
    // answers with its own title, which a caption beside it (such as "问题反馈" beside "开启")
    // explains: it is named by the caption instead, unless it was given a name.
    if (auto* button = qobject_cast<QAbstractButton*>(&control); button && button->accessibleName().isEmpty())
        button->setAccessibleName(caption.text());
}

QString captionText(const QWidget& control) {
    const QWidget* parent = control.parentWidget();
    if (!parent) return {};
    for (const QObject* child : parent->children())
        if (const auto* label = qobject_cast<const QLabel*>(child); label && label->buddy() == &control)
            return label->text();
    return {};
}

}  // namespace ob
