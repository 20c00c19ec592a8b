// Until the panel lands it shows only its page's heading.
#include "views/WatchPanelController.h"

#include <QVBoxLayout>

#include "bridge/I18n.h"
#include "views/WatchViewController.h"

namespace ob {

namespace {

const char* headingOf(WatchPanelController::Page page) {
    switch (page) {
        case WatchPanelController::Page::guide: return "节目单";
        case WatchPanelController::Page::info: return "播放信息";
        case WatchPanelController::Page::channels: break;
    }
    return "频道";
}

}  // namespace

WatchPanelController::WatchPanelController(Library& library, WatchViewController& watch, QObject* parent)
    : QObject(parent), library_(library), watch_(watch), view_(new CanvasView) {
    view_->setObjectName("panel");
    view_->setColor(MacTheme::surface());
    heading_ = makeLabel(MacTheme::systemFont(13, QFont::DemiBold), MacTheme::text(), view_);
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->addWidget(heading_);
    layout->addStretch(1);
    heading_->setFullText(QString::fromStdString(ob::tr(headingOf(page))));
}

WatchPanelController::~WatchPanelController() {
    if (view_ && !view_->parent()) delete view_.data();
}

void WatchPanelController::reload() { ++reloads_; }

void WatchPanelController::scheduleVisibleRefresh() {}

void WatchPanelController::show(Page next) {
    page = next;
    heading_->setFullText(QString::fromStdString(ob::tr(headingOf(page))));
    reload();
    updateInfoTimer();
}

void WatchPanelController::updateInfoTimer() {
    infoTimer_ = active && page == Page::info && view_ && view_->isVisible();
}

}  // namespace ob
