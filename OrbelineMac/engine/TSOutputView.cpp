#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "engine/TSOutput.h"

namespace ob {

namespace {

// Keeps a view at its container's size; the container's owner may place it differently after.
class FollowContainer final : public QObject {
public:
    FollowContainer(QWidget* view, QWidget* container) : QObject(view), view_(view), container_(container) {
        setObjectName("ob.follow");
        container->installEventFilter(this);
    }
    ~FollowContainer() override {
        if (container_) container_->removeEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == container_ && event->type() == QEvent::Resize && view_->parentWidget() == container_)
            view_->setGeometry(container_->rect());
        return false;
    }

private:
    QWidget* view_;
    QPointer<QWidget> container_;
};

}  // namespace

void attachToContainer(QWidget* view, QWidget* container) {
    if (!view || !container) return;
    if (view->parentWidget() == container) return;
    for (auto* old : view->findChildren<QObject*>("ob.follow", Qt::FindDirectChildrenOnly)) delete old;
    view->setParent(container);
    view->setGeometry(container->rect());
    new FollowContainer(view, container);
    // Below the container's other children (the player's overlays).
    view->lower();
    view->show();
}

}  // namespace ob
