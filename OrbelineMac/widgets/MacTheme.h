// The shared look every window draws with: a factory for one-line plain-text labels, the named
// colours that follow the light or dark palette, and the small views the grid, guide, watch
// window and settings build their cells from. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ob {

// A colour with one value for the light palette and one for the dark; fixed colours have the
// same value twice. Views keep the dynamic colour and resolve it when they paint, so a palette
// change recolours them.
struct ThemeColor {
    uint32_t light = 0;  // 0xRRGGBB
    uint32_t dark = 0;
    double alpha = 1.0;

    static ThemeColor fixed(uint32_t rgb, double alpha = 1.0) { return {rgb, rgb, alpha}; }
    ThemeColor withAlpha(double a) const { return {light, dark, a}; }
    QColor resolve(bool darkPalette) const;
    // Resolved for the palette of a widget (the application's when none).
    QColor resolve(const QWidget* widget = nullptr) const;
    bool operator==(const ThemeColor&) const = default;
};

namespace MacTheme {

// Dark when the window colour's lightness is below 128.
bool isDark(const QPalette& palette);
bool isDark(const QWidget* widget = nullptr);

ThemeColor canvas();
ThemeColor surface();
ThemeColor track();
ThemeColor text();
ThemeColor secondaryText();
ThemeColor tertiaryText();
ThemeColor highlight();
ThemeColor accent();
ThemeColor brightAccent();

// A system font of the given size and weight.
QFont systemFont(double points, QFont::Weight weight = QFont::Normal);
// Digits of equal width, for counts in columns.
QFont monospacedDigitFont(double points, QFont::Weight weight = QFont::Normal);

// Untrusted text made safe for one line of a widget: control characters become U+FFFD.
QString plainLine(std::string_view text);
// A name placed inside a longer text, isolated so right-to-left text cannot reorder what
// surrounds it (U+2068 ... U+2069).
QString isolated(std::string_view text);
// A text for a menu item: "&" doubled so it never becomes a mnemonic.
QString menuText(std::string_view text);
// A text for a window title: "[*]" doubled so Qt shows it as it stands.
QString windowTitleText(std::string_view text);
// A tooltip that shows the text as it stands (tooltips guess rich text).
QString tooltipText(std::string_view text);

}  // namespace MacTheme

// A one-line label: plain text (lists may hold HTML), elided at the end, never wrapping, in the
// given font and colour.
class ThemeLabel : public QLabel {
    Q_OBJECT
public:
    ThemeLabel(const QFont& font, ThemeColor color, QWidget* parent = nullptr);

    void setColor(ThemeColor color);
    ThemeColor color() const { return color_; }
    // The whole text; what is shown is elided to the label's width.
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColor();
    void elide();
    ThemeColor color_;
    QString fullText_;
};

ThemeLabel* makeLabel(const QFont& font, ThemeColor color, QWidget* parent = nullptr);

// A view whose origin is the top left; Qt widgets already are.
class FlippedView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

// A plain view filled with one colour, MacTheme::canvas() at first.
class CanvasView : public QWidget {
    Q_OBJECT
public:
    explicit CanvasView(QWidget* parent = nullptr);
    ThemeColor color() const { return color_; }
    void setColor(ThemeColor color);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    ThemeColor color_;
};

// A small rounded badge: white semibold text on a fill (black at 0.6 until a fill is set).
class BadgeLabel : public QLabel {
    Q_OBJECT
public:
    explicit BadgeLabel(QWidget* parent = nullptr);
    QColor fill() const { return fill_; }
    void setFill(QColor fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
};

// A generation token: a reusable cell increases it whenever it observes something new, and
// observations armed under an older generation stop re-arming.
class ObservedSlot {
public:
    int generation = 0;
};

// Runs apply under observation now and after each change, while the slot lives and its
// generation is still the given one.
void rearmSlotObservation(const std::shared_ptr<ObservedSlot>& slot, int generation, std::function<void()> apply);
// Increases the slot's generation and starts following apply under the new one.
void observeInSlot(const std::shared_ptr<ObservedSlot>& slot, std::function<void()> apply);

// A channel's logo: the picture from the logo cache, or the first character of the name while
// there is none. A light logo gets a plate of the text colour behind it in the light palette.
class LogoView : public FlippedView {
    Q_OBJECT
public:
    explicit LogoView(QWidget* parent = nullptr);
    ~LogoView() override;

    // Shows the logo at that address for a channel of that name, drawn at about `points` points.
    void show(const std::string& url, const std::string& name, double points);
    bool lowContrast() const { return lowContrast_; }
    void setLowContrast(bool value);
    void applyContrast();

    // The light-logo test, memoised per image.
    static bool isLightImage(const QImage& image);

    // Read by tests and owners.
    QWidget* backing() const { return backing_; }
    QLabel* image() const { return image_; }
    ThemeLabel* initial() const { return initial_; }
    const std::string& url() const { return url_; }
    bool light() const { return light_; }
    bool hasPicture() const { return !picture_.isNull(); }
    bool fetchPending() const { return fetch_ != nullptr; }
    // The opacity the picture and plate are drawn with.
    double imageAlpha() const;
    // The pixel size the logo is asked for: points x scale x 3 (scale 2 without a window).
    int pixelsFor(double points) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setPicture(const QImage& picture);
    void relayout();
    void cancelFetch();

    QWidget* backing_;
    QLabel* image_;
    ThemeLabel* initial_;
    std::shared_ptr<bool> fetch_;  // the running fetch's token; cleared to cancel it
    std::string url_;
    bool light_ = false;
    bool lowContrast_ = false;
    QImage picture_;
};

}  // namespace ob
