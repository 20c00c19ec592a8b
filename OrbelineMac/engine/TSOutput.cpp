/*
 * Builds the render outputs. Each output owns one render clock, shared by a video renderer and an
 * audio renderer. The audio sink comes from a replaceable factory, and the view is made lazily by
 * a second factory. Function-local statics hold both factories, the main shared output and a spare
 * output whose audio goes to a null sink.
 */
#include "engine/TSOutput.h"

#include <mutex>

#include "platform/media/PulseAudioSink.h"

namespace ob {

namespace {
std::function<std::unique_ptr<plat::AudioSink>()>& sinkFactory() {
    // By default each output gets its own PulseAudio sink.
    static std::function<std::unique_ptr<plat::AudioSink>()> factory = [] {
        return std::make_unique<plat::PulseAudioSink>();
    };
    return factory;
}
std::function<QWidget*(const std::shared_ptr<plat::VideoRenderer>&)>& viewFactory() {
    static std::function<QWidget*(const std::shared_ptr<plat::VideoRenderer>&)> factory;
    return factory;
}
std::shared_ptr<TSOutput>& sharedSlot() {
    static std::shared_ptr<TSOutput> slot;
    return slot;
}
}  // namespace

// Each new output calls the factory installed at that moment, so replacing the factory later
// affects only outputs made afterwards.
TSOutput::TSOutput() : TSOutput(sinkFactory()()) {}

TSOutput::TSOutput(std::unique_ptr<plat::AudioSink> sink)
    : synchronizer(std::make_shared<plat::RenderClock>()),
      videoRenderer(std::make_shared<plat::VideoRenderer>(synchronizer)),
      audioRenderer(std::make_shared<plat::AudioRenderer>(synchronizer, std::move(sink))) {
    // A new output is silent until an engine attaches and sets the mute it wants.
    audioRenderer->setMuted(true);
}

TSOutput::~TSOutput() = default;

QWidget* TSOutput::view() {
    // The view is cached once made; with no factory installed it stays null and is tried again on
    // the next call.
    if (!view_ && viewFactory()) view_ = viewFactory()(videoRenderer);
    return view_;
}

std::shared_ptr<TSOutput> TSOutput::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_shared<TSOutput>();
    return slot;
}

// Replaces the main output with a fresh one; anyone still holding the old one keeps it alive.
void TSOutput::replaceShared() { sharedSlot() = std::make_shared<TSOutput>(); }

std::shared_ptr<TSOutput> TSOutput::spare() {
    // Built once, on first call, with a null sink; plain new is used because this constructor is
    // private and out of make_shared's reach.
    static const std::shared_ptr<TSOutput> spareOutput(new TSOutput(std::make_unique<plat::NullAudioSink>()));
    return spareOutput;
}

void TSOutput::setSinkFactory(std::function<std::unique_ptr<plat::AudioSink>()> factory) {
    sinkFactory() = std::move(factory);
}

QWidget* TSOutput::makeView(const std::shared_ptr<plat::VideoRenderer>& renderer) {
    return viewFactory() ? viewFactory()(renderer) : nullptr;
}

void TSOutput::setViewFactory(std::function<QWidget*(const std::shared_ptr<plat::VideoRenderer>&)> factory) {
    viewFactory() = std::move(factory);
}

}  // namespace ob
