// A row of icon buttons acting as one control: "select one" keeps exactly one segment on,
// "select any" lets each click toggle its segment and leaves the rest to the owner.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

class QToolButton;

namespace ob {

class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    struct Segment {
        std::string symbol;
        QString description;
        QString tooltip;
    };
    enum class Tracking { selectOne, selectAny };

    SegmentedControl(const std::vector<Segment>& segments, Tracking tracking, QWidget* parent = nullptr);

    int count() const { return int(buttons_.size()); }
    // The first segment that is on, or -1.
    int selectedSegment() const;
    bool isSelected(int segment) const;
    void setSelected(int segment, bool on);
    void deselectAll();
    QToolButton* button(int segment) const { return buttons_.at(size_t(segment)); }

signals:
    // A segment was clicked by the user; its new state is already set.
    void clicked(int segment);

private:
    std::vector<QToolButton*> buttons_;
    Tracking tracking_;
};

}  // namespace ob
