// The shell benchmark's yardstick for a cold launch: a minimal Qt program that shows an empty
// QMainWindow and prints "painted" once its first paint is done.
#include <QApplication>
#include <QEvent>
#include <QMainWindow>

#include <cstdio>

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

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    Window window;
    window.resize(1100, 700);
    window.show();
    return QApplication::exec();
}
