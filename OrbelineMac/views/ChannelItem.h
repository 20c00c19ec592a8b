// One channel card: a 16:9 picture area with the preview picture or the channel's initial, the
// last-watched and refreshing badges, a thin progress bar, the selection ring, and below the
// picture the name line (with a small logo while a picture shows) and the programme line. The
// card paints itself; the grid keeps cards only for what is on screen and refills them.
#pragma once

#include "bridge/Model.h"
#include "widgets/MacTheme.h"

#include <QImage>
#include <QPixmap>
#include <QStaticText>
#include <QWidget>

#include <optional>
#include <string>

namespace ob {

class ChannelItem : public QWidget {
public:
    // The ring reaches this far outside the card's frame.
    static constexpr int ringMargin = 3;

    explicit ChannelItem(QWidget* parent = nullptr);

    std::optional<Channel> channel;
    std::optional<double> progress;
    bool hasImage = false;
    bool isLast = false;
    bool refreshing = false;
    // The preview observation's token: raised on every fill and when the card leaves the
    // screen, which ends the older observation.
    std::shared_ptr<ObservedSlot> observed = std::make_shared<ObservedSlot>();

    // Fills the card with a channel, its now/next and the last-watched flag.
    void configure(const Channel& channel, const std::optional<NowNext>& nowNext, bool isLast);
    // Takes the preview picture and refreshing state from the preview store.
    void refreshPreview();
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    // Places the card so its frame (without the ring) is the rectangle.
    void setCardFrame(const QRect& frame);
    // Empties the card for reuse.
    void clear();

    const QString& nameText() const { return name_; }
    const QString& subtitleText() const { return subtitle_; }
    bool hasLogo() const { return !logo_.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void layoutTexts();
    void showLogo(const std::string& url);
    void setPicture(std::optional<struct CardPicture> picture);

    QString name_;
    QString subtitle_;
    QString initial_;
    bool hasTitle_ = false;
    bool selected_ = false;
    bool showLogo_ = false;
    QStaticText nameLine_;
    QStaticText subtitleLine_;
    std::shared_ptr<const void> pictureIdentity_;
    QPixmap picture_;
    // The channel's logo from the logo cache (empty while none), for the mark and the name line.
    std::string logoUrl_;
    QPixmap logo_;
};

}  // namespace ob
