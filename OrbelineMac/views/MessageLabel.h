// A message of a few lines that is always shown whole: centred, wrapped at word boundaries (and
// inside a word longer than the room, such as an address or a long search), never elided. Its
// natural width is its longest line, at most its maximum width; its height is what its wrapped
// lines need at the width it is given.
#pragma once

#include <QLabel>

namespace ob {

class MessageLabel : public QLabel {
    Q_OBJECT
public:
    explicit MessageLabel(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The width of the widest line as laid out in the width (0 for no text).
    int usedWidth(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Laid {
        int width = 0;   // widest line
        int height = 0;  // all lines
    };
    Laid layOut(int width, QPainter* painter = nullptr) const;
};

}  // namespace ob
