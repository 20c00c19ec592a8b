// How video pictures reach the screen in this process, decided once from the OpenGL driver.
// With a hardware driver a GL view draws them and the toolkit composes its windows on the GPU.
// A software driver (Mesa's llvmpipe or softpipe) would make the toolkit compose the whole
// window on the CPU for every picture, so there a plain widget paints pictures already scaled
// to its size on a worker thread, and only the video rectangle is repainted. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace ob::plat {

enum class VideoPresenter { openGL, raster };

struct VideoPresenterChoice {
    VideoPresenter presenter = VideoPresenter::raster;
    std::string glRenderer;  // GL_RENDERER, empty when no OpenGL context could be made
};

// Whether a GL_RENDERER string names one of Mesa's software rasterisers.
bool isSoftwareRenderer(std::string_view glRenderer);

// The choice for this process: made at the first call (asking a throwaway context for its
// renderer), the same answer afterwards.
const VideoPresenterChoice& videoPresenter();
// The choice as the playback information and the feedback log show it, e.g.
// "OpenGL · AMD Radeon RX 6600" or "逐帧缩放 · llvmpipe (LLVM 15.0.6, 256 bits)"; empty before the
// choice is made, so threads other than main can ask without making it.
std::string videoPresenterText();

// Tests run both presenters in one process; nullopt returns to the process's own choice.
void setVideoPresenterForTesting(std::optional<VideoPresenter>);

// A top-level window that will show a GL view composes on the GPU from its creation on: the
// toolkit would otherwise destroy and re-create the window (it vanishes from the screen) when the
// first GL view appears in it. Call before the window is shown; nothing for the raster presenter.
void prepareWindowForVideo(QWidget* window);

}  // namespace ob::plat
