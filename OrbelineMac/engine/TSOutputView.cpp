#include <QLayout>
#include <QVBoxLayout>
#include <QWidget>

#include "engine/TSOutput.h"

namespace ob {

void attachToContainer(QWidget* view, QWidget* container) {
    if (!view || !container) return;
    if (view->parentWidget() == container) return;
    // A layout keeps the view at the container's size; the view goes below the other children.
    QLayout* layout = container->layout();
    if (!layout) {
        layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(view);
    view->lower();
    view->show();
}

}  // namespace ob
