// The shell benchmark's yardstick for a cold launch: a minimal Qt program that shows an empty
// QMainWindow and prints "painted" once its first paint is done.
//   empty_window [--share] [--probe] [--gl-ready]
// --share sets Qt::AA_ShareOpenGLContexts (one OpenGL context group for the process, as the
// application does);
// --probe first asks a throwaway OpenGL context for its renderer, as the application does to
// choose how it presents video; --gl-ready gives the window a hidden GL widget, so it composes
// through OpenGL from its creation (what a window that will show a GL view needs).
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>

#include <cstdio>
#include <string_view>

namespace {

class Window : public QMainWindow {
protected:
    bool event(QEvent* event) override {
        const bool handled = QMainWindow::event(event);
        if (event->type() == QEvent::Paint && !told_) {
            told_ = true;
            std::printf("painted\n");
            std::fflush(stdout);
        }
        return handled;
    }

private:
    bool told_ = false;
};

void probeRenderer() {
    QOpenGLContext context;
    if (!context.create()) return;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!context.makeCurrent(&surface)) return;
    const auto* name = context.functions()->glGetString(GL_RENDERER);
    std::fprintf(stderr, "renderer %s\n", name ? reinterpret_cast<const char*>(name) : "?");
    context.doneCurrent();
}

}  // namespace

int main(int argc, char** argv) {
    bool probe = false, glReady = false, share = false;
    for (int i = 1; i < argc; ++i) {
        probe = probe || std::string_view(argv[i]) == "--probe";
        glReady = glReady || std::string_view(argv[i]) == "--gl-ready";
        share = share || std::string_view(argv[i]) == "--share";
    }
    if (share) QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    if (probe) probeRenderer();
    Window window;
    if (glReady) (new QOpenGLWidget(&window))->hide();
    window.resize(1100, 700);
    window.show();
    return QApplication::exec();
}
