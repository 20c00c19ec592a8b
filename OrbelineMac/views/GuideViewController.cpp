// Until the guide lands it is an empty canvas that keeps its channels.
#include "views/GuideViewController.h"

namespace ob {

GuideViewController::GuideViewController(Library& library, QObject* parent)
    : QObject(parent), library_(library), view_(new CanvasView) {
    view_->setObjectName("guide");
}

GuideViewController::~GuideViewController() {
    if (view_ && !view_->parent()) delete view_.data();
}

void GuideViewController::reloadRange() { ++rangeReloads_; }

void GuideViewController::setActive(bool active) { active_ = active; }

}  // namespace ob
