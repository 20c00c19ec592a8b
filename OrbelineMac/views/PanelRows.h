// The side panel's row views: a channel with its live thumbnail or logo, name and programme on
// air; a two-line programme or information row; and the popover with a programme's description.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "bridge/Model.h"
#include "widgets/MacTheme.h"

class QTextEdit;

namespace ob {

// The two fonts the panel also measures text with.
const QFont& summaryFont();
const QFont& infoValueFont();

// The rounded 88 × 50 box of a channel row: the preview picture scaled to fill, or the logo.
class ThumbBox : public QWidget {
    Q_OBJECT
public:
    explicit ThumbBox(QWidget* parent = nullptr);
    // The picture is turned into a pixmap here, once per picture; none shows the logo.
    void setPicture(const std::optional<QImage>& picture, const void* identity);
    bool hasPicture() const { return !pixmap_.isNull(); }
    const QPixmap& pixmap() const { return pixmap_; }
    int conversions() const { return conversions_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QPixmap pixmap_;
    const void* identity_ = nullptr;
    int conversions_ = 0;
};

class ChannelRow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kIdentifier = "ch";

    ChannelRow();
    void configure(const Channel& channel, const std::optional<NowNext>& nowNext, bool current);
    void updateSnapshot();

    ThumbBox* thumb() const { return thumb_; }
    LogoView* mark() const { return mark_; }
    ThemeLabel* name() const { return name_; }
    ThemeLabel* programme() const { return programme_; }
    const std::optional<Channel>& channel() const { return channel_; }
    const std::shared_ptr<ObservedSlot>& observed() const { return observed_; }

protected:
    void resizeEvent(QResizeEvent*) override;
    void changeEvent(QEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void relayout();

    ThumbBox* thumb_;
    LogoView* mark_;
    ThemeLabel* name_;
    ThemeLabel* programme_;
    std::shared_ptr<ObservedSlot> observed_;
    std::optional<Channel> channel_;
};

class TwoLineCell : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kIdentifier = "two";

    TwoLineCell();
    void configure(const std::string& title, const std::string& detail, const std::string& summary,
                   const std::optional<Channel>& channel, bool mono, bool current);

    ThemeLabel* title() const { return title_; }
    ThemeLabel* detail() const { return detail_; }
    QLabel* summary() const { return summary_; }
    LogoView* logo() const { return logo_; }
    bool mono() const { return mono_; }
    int configureCount() const { return configured_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void relayout();

    ThemeLabel* title_;
    ThemeLabel* detail_;
    QLabel* summary_;
    LogoView* logo_;
    bool mono_ = false;
    bool hasLogo_ = false;
    int configured_ = 0;
};

// A programme's description beside the panel: title, time line and text as three runs of
// plain text, 320 wide and at most 360 high, scrolling beyond.
class ProgrammeDescPopover : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 320;
    static constexpr int kMaxHeight = 360;

    ProgrammeDescPopover(const std::string& title, const std::string& time, const std::string& text,
                         QWidget* parent = nullptr);
    // Opens to the left of the anchor rectangle (global coordinates), centred on it.
    void showBeside(const QRect& anchor);
    QTextEdit* textView() const { return view_; }

private:
    QTextEdit* view_;
};

}  // namespace ob
