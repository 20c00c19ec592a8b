// The three views that draw the programme guide: the grid of programme blocks with their titles,
// times and the now line; the channel column with logos and names; the time ruler with half-hour
// ticks and the now marker. Each draws only what lies in the region being repainted, in document
// coordinates (the controller's scroll offsets), and reads its state from the controller.
#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <map>
#include <set>
#include <string>

namespace ob {

class GuideViewController;

namespace guide {
constexpr double secondsPerPoint = 15;
constexpr int rowHeight = 46;
constexpr int columnWidth = 200;
constexpr int rulerHeight = 30;
// Empties the shared cache of typeset texts (their colours belong to the old palette).
void clearLineCache();
// Entries in the text cache now, and whether one is held under a kind and text.
int lineCacheSize();
bool lineCached(char prefix, const QString& text);
}  // namespace guide

class GuideGridView : public QWidget {
public:
    explicit GuideGridView(QWidget* parent = nullptr);
    QPointer<GuideViewController> owner;

    // Marks a rectangle of the document for repainting.
    void markDocument(const QRectF& rect);
    void markAll() { update(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void draw(class QPainter& painter, const QRectF& dirty, GuideViewController& owner);
};

class GuideColumnView : public QWidget {
public:
    explicit GuideColumnView(QWidget* parent = nullptr);
    QPointer<GuideViewController> owner;
    // Logo addresses whose fetch is under way, and when a fetch last gave no image.
    std::set<std::string> loading;
    std::map<std::string, std::chrono::steady_clock::time_point> failed;
    // The document's vertical offset shown at the top.
    int offset = 0;
    void setOffset(int top);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void drawLogo(class QPainter& painter, const struct Channel& channel, double y, int pixels);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void changeEvent(QEvent* event) override;
};

class GuideRulerView : public QWidget {
public:
    explicit GuideRulerView(QWidget* parent = nullptr);
    QPointer<GuideViewController> owner;
    // The document's horizontal offset shown at the left edge.
    int offset = 0;
    void setOffset(int left);
    void markDocument(const QRectF& rect);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void changeEvent(QEvent* event) override;
};

}  // namespace ob
