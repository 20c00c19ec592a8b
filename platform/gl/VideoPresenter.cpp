#include "platform/gl/VideoPresenter.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QWidget>

#include <mutex>

namespace ob::plat {

namespace {

std::optional<VideoPresenter>& override() {
    static std::optional<VideoPresenter> value;
    return value;
}

// Read by other threads for the information rows once the main thread has made it.
std::mutex textLock;
std::optional<VideoPresenterChoice> madeChoice;

std::string glRendererOfThisDisplay() {
    // The offscreen platform has no OpenGL; asking would only print warnings.
    if (QGuiApplication::platformName() == "offscreen" || QGuiApplication::platformName() == "minimal") return {};
    // The process's shared context, made with the application, answers at no cost; a context of
    // its own only when there is none.
    QOpenGLContext own;
    QOpenGLContext* context = QOpenGLContext::globalShareContext();
    if (!context) {
        if (!own.create()) return {};
        context = &own;
    }
    QOffscreenSurface surface;
    surface.setFormat(context->format());
    surface.create();
    if (!surface.isValid() || !context->makeCurrent(&surface)) return {};
    const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
    std::string renderer = name ? name : "";
    context->doneCurrent();
    return renderer;
}

std::string describe(const VideoPresenterChoice& choice) {
    const std::string renderer = choice.glRenderer.empty() ? "无 OpenGL" : choice.glRenderer;
    return (choice.presenter == VideoPresenter::openGL ? "OpenGL · " : "逐帧缩放 · ") + renderer;
}

}  // namespace

bool isSoftwareRenderer(std::string_view glRenderer) {
    return glRenderer.find("llvmpipe") != std::string_view::npos || glRenderer.find("softpipe") != std::string_view::npos;
}

const VideoPresenterChoice& videoPresenter() {
    static const VideoPresenterChoice made = [] {
        VideoPresenterChoice choice;
        choice.glRenderer = glRendererOfThisDisplay();
        choice.presenter = choice.glRenderer.empty() || isSoftwareRenderer(choice.glRenderer) ? VideoPresenter::raster
                                                                                               : VideoPresenter::openGL;
        std::lock_guard guard(textLock);
        madeChoice = choice;
        return choice;
    }();
    if (override() && *override() != made.presenter) {
        static VideoPresenterChoice forced[2];
        VideoPresenterChoice& answer = forced[int(*override())];
        answer = {*override(), made.glRenderer};
        return answer;
    }
    return made;
}

std::string videoPresenterText() {
    std::lock_guard guard(textLock);
    if (!madeChoice) return {};
    if (override()) return describe({*override(), madeChoice->glRenderer});
    return describe(*madeChoice);
}

void setVideoPresenterForTesting(std::optional<VideoPresenter> presenter) { override() = presenter; }

void prepareWindowForVideo(QWidget* window) {
    if (!window || videoPresenter().presenter != VideoPresenter::openGL) return;
    if (window->findChild<QOpenGLWidget*>("ob.glready", Qt::FindDirectChildrenOnly)) return;
    // A GL widget that never shows marks the window as one with GL content before it is made.
    auto* marker = new QOpenGLWidget(window);
    marker->setObjectName("ob.glready");
    marker->setAttribute(Qt::WA_DontShowOnScreen);
    marker->hide();
}

}  // namespace ob::plat
