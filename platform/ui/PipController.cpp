/*
 * One floating window is built on the first start and reused afterwards. The view from the factory
 * sits above a row of play/pause, restore and close buttons. start, stop and restore report
 * through delegate, and active_ keeps repeated calls from reporting twice. The playback object is
 * held weakly, so the buttons do nothing once it is gone.
 */
#include "platform/ui/PipController.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace ob::plat {

namespace {

std::optional<bool>& supportOverride() {
    static std::optional<bool> value;
    return value;
}

}  // namespace

bool PipController::isSupported() {
    // A value set by setSupportedForTesting wins; otherwise only the xcb (X11) platform is
    // supported.
    if (supportOverride()) return *supportOverride();
    return QGuiApplication::platformName() == "xcb";
}

void PipController::setSupportedForTesting(std::optional<bool> supported) { supportOverride() = supported; }

PipController::PipController(ViewFactory source, std::weak_ptr<PipPlaybackDelegate> playback)
    : source_(std::move(source)), playback_(std::move(playback)) {}

PipController::~PipController() {
    active_ = false;
    delegate = nullptr;
}

QWidget* PipController::window() const { return window_.get(); }

void PipController::setSource(ViewFactory source, std::weak_ptr<PipPlaybackDelegate> playback) {
    source_ = std::move(source);
    playback_ = std::move(playback);
    if (window_) rebuildView();
}

void PipController::rebuildView() {
    // Needs window_ with the QVBoxLayout built in start. The new view is inserted at index 0 with
    // stretch 1, so it sits above the buttons and takes the spare height.
    delete view_;
    view_ = source_ ? source_(window_.get()) : nullptr;
    if (view_) {
        static_cast<QVBoxLayout*>(window_->layout())->insertWidget(0, view_, 1);
        view_->show();
    }
}

void PipController::start() {
    if (active_) return;
    if (!isSupported() || !source_) {
        if (delegate) delegate->failedToStart();
        return;
    }
    if (delegate) delegate->willStart();
    if (!window_) {
        window_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        window_->setWindowTitle("Orbeline");
        auto* column = new QVBoxLayout(window_.get());
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        auto* buttons = new QHBoxLayout();
        auto* playPause = new QPushButton(QStringLiteral("⏯"), window_.get());
        auto* back = new QPushButton(QStringLiteral("⤢"), window_.get());
        auto* close = new QPushButton(QStringLiteral("✕"), window_.get());
        buttons->addWidget(playPause);
        buttons->addStretch(1);
        buttons->addWidget(back);
        buttons->addWidget(close);
        column->addLayout(buttons);
        QObject::connect(playPause, &QPushButton::clicked, window_.get(), [this] {
            // When paused this asks to play, and when playing it asks to pause.
            if (auto playback = playback_.lock()) playback->setPlaying(playback->isPaused());
        });
        QObject::connect(back, &QPushButton::clicked, window_.get(), [this] { restore(); });
        QObject::connect(close, &QPushButton::clicked, window_.get(), [this] { stop(); });
        rebuildView();
        QSize size(480, 270);
        if (auto* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            // Places the window in the bottom-right corner, 24 px in. With an available area of
            // 0,0 1920×1040, right() is 1919 and bottom() is 1039, so the window lands at
            // 1415,745.
            window_->setGeometry(area.right() - size.width() - 24, area.bottom() - size.height() - 24, size.width(),
                                 size.height());
        } else {
            window_->resize(size);
        }
    }
    active_ = true;
    window_->show();
    window_->raise();
}

void PipController::stop() {
    if (!active_) return;
    active_ = false;
    // The window is hidden, not destroyed, so the next start reuses it.
    if (window_) window_->hide();
    if (delegate) delegate->didStop();
}

void PipController::restore() {
    if (!active_) return;
    if (!delegate) {
        stop();
        return;
    }
    // stop waits for the delegate's completion, whatever flag it reports.
    delegate->restoreUserInterface([this](bool) { stop(); });
}

}  // namespace ob::plat
