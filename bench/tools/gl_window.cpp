// The watch benchmark's yardstick for drawing through Qt: a minimal Qt program whose window
// (1280x720) holds one QOpenGLWidget of the given size that clears itself to a new grey 25 times
// a second, so each frame costs what Qt's composition of a window with a GL widget costs, and no
// decoding, upload or shading of a picture.
//   gl_window WIDTH HEIGHT
#include <QApplication>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>

namespace {

class Clearing : public QOpenGLWidget, protected QOpenGLFunctions {
protected:
    void initializeGL() override { initializeOpenGLFunctions(); }
    void paintGL() override {
        grey_ = (grey_ + 1) % 256;
        glClearColor(float(grey_) / 255.0f, 0.2f, 0.2f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }

private:
    int grey_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    const int width = argc > 2 ? std::atoi(argv[1]) : 788, height = argc > 2 ? std::atoi(argv[2]) : 443;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new Clearing;
    view->setFixedSize(width, height);
    layout->addWidget(view, 0, Qt::AlignCenter);
    window.setGeometry(0, 0, 1280, 720);
    window.show();
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, view, [view] { view->update(); });
    ticks.start(40);
    return QApplication::exec();
}
