// PlayerController: the picture's place, captions, picture in picture, background and foreground.
#include "player/PlayerController.h"

#include "bridge/Prefs.h"
#include "engine/TSOutput.h"
#include "platform/gl/VideoView.h"
#include "platform/ui/PipController.h"
#include "player/PlayerLayout.h"
#include "player/PlayerView.h"

namespace ob {

// Hands the picture-in-picture window's answers to the controller, held weakly.
class PlayerPipBridge final : public plat::PipDelegate {
public:
    // owner_ is a QPointer, so callbacks arriving after the controller is destroyed do nothing.
    explicit PlayerPipBridge(PlayerController* owner) : owner_(owner) {}
    void willStart() override {
        if (owner_) owner_->pipWillStart();
    }
    void failedToStart() override {
        if (owner_) owner_->pipFailedToStart();
    }
    void didStop() override {
        if (owner_) owner_->pipDidStop();
    }
    void restoreUserInterface(std::function<void(bool)> done) override {
        if (owner_) {
            owner_->pipRestoreInterface(std::move(done));
        } else {
            // With no controller, the restore request is answered false so the window does not
            // wait on it.
            done(false);
        }
    }

private:
    QPointer<PlayerController> owner_;
};

namespace {

// Yields the engine's view only while it sits directly in root. Layout leaves it alone when it has
// no view or has another parent.
QWidget* engineViewIn(const std::shared_ptr<PlayerEngine>& engine, QWidget* root) {
    if (!engine) return nullptr;
    QWidget* view = engine->view();
    return view && view->parentWidget() == root ? view : nullptr;
}

}  // namespace

void PlayerController::layoutVideo() {
    QWidget* engineView = engineViewIn(engine_, view_.get());
    if (!engineView) return;
    const std::string aspect = Prefs::shared().aspect();
    QRect frame = videoFrame(aspect, QRectF(view_->rect())).toAlignedRect();
    // Geometry is only touched when it differs, avoiding relayout on every call.
    if (engineView->geometry() != frame) engineView->setGeometry(frame);
    if (auto* video = dynamic_cast<plat::VideoView*>(engineView)) {
        switch (videoGravity(aspect)) {
            case VideoGravity::aspect: video->setGravity(plat::VideoView::Gravity::aspect); break;
            case VideoGravity::aspectFill: video->setGravity(plat::VideoView::Gravity::aspectFill); break;
            case VideoGravity::stretch: video->setGravity(plat::VideoView::Gravity::stretch); break;
        }
    }
    // A GL view draws only inside itself, so "zoom" is clipped at the view's edges already.
}

void PlayerController::clearCaptions() {
    captionText_.reset();
    view_->captionBox->hide();
    captionPicture_.reset();
    view_->captionImage->hide();
    view_->captionImage->setImage(QImage());
}

void PlayerController::showCaption(const std::optional<std::string>& text) {
    // Absent or empty text hides the caption box. An image caption is not affected.
    if (!text || text->empty()) {
        captionText_.reset();
        view_->captionBox->hide();
        return;
    }
    captionText_ = *text;
    renderCaption();
    view_->captionBox->show();
}

void PlayerController::updateCaptionSize() {
    auto metrics = captionMetrics(view_->height());
    // Without metrics for the current height, the captions stay where they are.
    if (!metrics) return;
    if (captionPicture_) layoutCaptionImage();
    view_->captionBottom = metrics->bottom;
    // Text is only re-rendered when the font size changes. The position is refreshed every time.
    if (metrics->fontSize != captionSize_) {
        captionSize_ = metrics->fontSize;
        if (captionText_) renderCaption();
    }
    view_->placeCaption();
}

void PlayerController::renderCaption() {
    // Before any size is computed, 15 is used. The wrap width is 90% of the view. Example: an 800
    // px view gives 720.
    double size = captionSize_ > 0 ? captionSize_ : 15;
    view_->captionBox->setCaption(captionText_.value_or(""), size, 0.9 * view_->width());
    view_->placeCaption();
}

void PlayerController::handleCaptionImage(const EngineEvent& event) { showCaptionImage(event.image); }

void PlayerController::showCaptionImage(const std::optional<CaptionImage>& picture) {
    captionPicture_ = picture;
    if (picture && !picture->image.isNull()) {
        view_->captionImage->setImage(picture->image);
        layoutCaptionImage();
        view_->captionImage->show();
        view_->captionImage->raise();
        // The text caption is raised after the image so text stays on top.
        view_->captionBox->raise();
    } else {
        view_->captionImage->hide();
        view_->captionImage->setImage(QImage());
    }
}

void PlayerController::layoutCaptionImage() {
    // A caption image needs a canvas with positive size to be scaled into the picture.
    if (!captionPicture_ || captionPicture_->canvas.width() <= 0 || captionPicture_->canvas.height() <= 0) return;
    QWidget* engineView = engineViewIn(engine_, view_.get());
    // The image is placed relative to the engine's video frame. When no engine view is in place,
    // it uses the whole view.
    QRectF reference = engineView ? QRectF(engineView->geometry()) : QRectF(view_->rect());
    QRect place = captionImageRect(Prefs::shared().aspect(), reference, QRectF(captionPicture_->rect),
                                   QSizeF(captionPicture_->canvas), true);
    if (view_->captionImage->geometry() != place) view_->captionImage->setGeometry(place);
}

void PlayerController::setUpPictureInPicture(const std::shared_ptr<PlayerEngine>& engine, bool fresh) {
    if (!plat::PipController::isSupported() || !engine) return;
    auto renderer = engine->pictureInPictureSource();
    if (!renderer) return;
    plat::PipController::ViewFactory source = [renderer](QWidget* parent) {
        QWidget* view = TSOutput::makeView(renderer);
        if (view) view->setParent(parent);
        return view;
    };
    // A fresh engine replaces an idle picture-in-picture controller. Its delegate is cleared first
    // so the old controller cannot call back. An active window keeps running and only switches to
    // the new source.
    if (fresh && pip_ && !pip_->isActive()) {
        pip_->delegate = nullptr;
        pip_.reset();
    }
    // The window's play/pause button drives the engine that plays now.
    auto playback = engine->pictureInPicturePlayback();
    if (pip_) {
        pip_->setSource(source, playback);
        return;
    }
    pip_ = std::make_unique<plat::PipController>(source, playback);
    // The bridge is kept in pipBridge_ because the controller's delegate is a plain pointer that
    // this ownership keeps valid.
    pipBridge_ = std::make_shared<PlayerPipBridge>(this);
    pip_->delegate = pipBridge_.get();
}

void PlayerController::pipWillStart() {
    pipActive_ = true;
    hideBar();
}

void PlayerController::pipFailedToStart() {
    pipActive_ = false;
    pipClosed(false);
}

void PlayerController::pipDidStop() {
    pipActive_ = false;
    // pipClosed learns whether the window asked to restore the interface before stopping. The flag
    // then resets for the next session.
    pipClosed(pipRestoring_);
    pipRestoring_ = false;
}

void PlayerController::pipRestoreInterface(std::function<void(bool)> done) {
    // The flag is set before didStop, which reads it.
    pipRestoring_ = true;
    pipRestore();
    done(true);
}

void PlayerController::background() {
    keepDisplayAwake(false);
    reconnectWork_.cancel();
    endWork_.cancel();
    hideHeld();
    // The position is stored before the engine is dropped, since replayTime reads the engine.
    saveReplayPosition();
    if (replay_ && !replayPaused_) {
        // A playing replay keeps its position in from, so foreground reopens it there. A paused
        // one already holds it.
        if (auto at = replayTime()) replay_->from = *at;
    }
    stopEngine();
    engine_.reset();
    playingSince_ = 0;
    replaceSharedOutput();
}

void PlayerController::foreground() {
    // Foreground only rebuilds playback when nothing is attached, a channel is set and the
    // controller is in a window.
    if (engine_ || !channel_) return;
    if (!inWindow()) return;
    if (replay_) {
        // A paused replay stays paused with its still. A live channel starts playing again.
        if (!replayPaused_) openReplay();
        return;
    }
    play(*channel_);
}

}  // namespace ob
