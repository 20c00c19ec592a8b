// The watch benchmark's yardstick for drawing through Qt: a minimal Qt program whose window
// (1280x720) holds one QOpenGLWidget of the given size that clears itself to a new grey 25 times
// a second, so each frame costs what Qt's composition of a window with a GL widget costs, and no
// decoding, upload or shading of a picture.
// With --raster the widget is a plain one painting a ready picture of its size instead, what the
// player's software-OpenGL presenter costs the toolkit and the X server with no decoding or scaling.
// With a number of seconds it also posts a time stamp to its event loop from a thread every
// 4 ms for that long, then prints the longest wait, its p99 and the count over 16 ms, and ends.
//   gl_window [--raster] WIDTH HEIGHT [SECONDS]
#include <QApplication>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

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

class Painting : public QWidget {
public:
    Painting() { setAttribute(Qt::WA_OpaquePaintEvent); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (picture_.size() != size()) picture_ = QImage(size(), QImage::Format_RGB32);
        grey_ = (grey_ + 1) % 256;
        picture_.fill(qRgb(grey_, 51, 51));
        QPainter(this).drawImage(0, 0, picture_);
    }

private:
    QImage picture_;
    int grey_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    const bool raster = argc > 1 && std::string_view(argv[1]) == "--raster";
    if (raster) {
        --argc;
        ++argv;
    }
    QApplication application(argc, argv);
    const int width = argc > 2 ? std::atoi(argv[1]) : 788, height = argc > 2 ? std::atoi(argv[2]) : 443;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    QWidget* view = raster ? static_cast<QWidget*>(new Painting) : new Clearing;
    view->setFixedSize(width, height);
    layout->addWidget(view, 0, Qt::AlignCenter);
    window.setGeometry(0, 0, 1280, 720);
    window.show();
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, view, [view] { view->update(); });
    ticks.start(40);
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 0;
    if (seconds <= 0) return QApplication::exec();

    using Clock = std::chrono::steady_clock;
    std::vector<double> waits;
    QTimer::singleShot(3000, &application, [&] {
        std::thread([&] {
            auto next = Clock::now();
            const auto end = next + std::chrono::seconds(seconds);
            while (next < end) {
                next += std::chrono::milliseconds(4);
                std::this_thread::sleep_until(next);
                const auto stamp = Clock::now();
                QMetaObject::invokeMethod(&application, [&waits, stamp] {
                    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stamp).count());
                });
            }
            QMetaObject::invokeMethod(&application, [] { QApplication::quit(); });
        }).detach();
    });
    QApplication::exec();
    std::sort(waits.begin(), waits.end());
    if (waits.empty()) return 1;
    const auto over = std::count_if(waits.begin(), waits.end(), [](double wait) { return wait > 16; });
    std::printf("%.1f %.1f %ld %zu\n", waits.back(), waits[std::min(waits.size() - 1, size_t(0.99 * double(waits.size())))],
                long(over), waits.size());
    return 0;
}
