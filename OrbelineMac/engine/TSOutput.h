// The render target of the built-in engines: one clock driving a video renderer and an audio
// renderer, and the view placed in the window. One main shared output, one spare.
#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "platform/media/AudioRenderer.h"
#include "platform/media/AudioSink.h"
#include "platform/media/RenderClock.h"
#include "platform/media/VideoRenderer.h"

class QWidget;

namespace ob {

class TSOutput {
public:
    TSOutput();
    ~TSOutput();

    // Main thread. The view is made on first use by the installed view factory; none when no
    // factory is installed (headless use).
    QWidget* view();
    // The view if one was made; never makes one.
    QWidget* madeView() const { return view_; }

    std::shared_ptr<plat::RenderClock> synchronizer;
    std::shared_ptr<plat::VideoRenderer> videoRenderer;
    std::shared_ptr<plat::AudioRenderer> audioRenderer;

    // Main thread only.
    static std::shared_ptr<TSOutput> shared();
    static void replaceShared();
    // Never placed in a window, never replaced; its audio goes nowhere.
    static std::shared_ptr<TSOutput> spare();

    // The program installs these before the first output is made: where audio goes (PulseAudio
    // by default) and how a view is made for a renderer.
    static void setSinkFactory(std::function<std::unique_ptr<plat::AudioSink>()>);
    static void setViewFactory(std::function<QWidget*(const std::shared_ptr<plat::VideoRenderer>&)>);
    // A further view of a renderer from the installed factory (picture in picture); none headless.
    static QWidget* makeView(const std::shared_ptr<plat::VideoRenderer>& renderer);

private:
    explicit TSOutput(std::unique_ptr<plat::AudioSink>);
    QPointer<QWidget> view_;  // the player deletes a view it takes out of its window
};

// Places the output's view in the container, filling it and below its other children.
void attachToContainer(QWidget* view, QWidget* container);

}  // namespace ob
