// A row of icon buttons acting as one control: "select one" keeps exactly one segment on,
// "select any" lets each change toggle its segment and leaves the rest to the owner. A segment
// acts on every change of its state the user makes, by mouse, keyboard or an assistive tool's
// toggle; changes the program makes (setSelected, deselectAll) do not act.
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
    // The user changed a segment; its new state (and in "select one" the others') is already set.
    void clicked(int segment);

private:
    void userToggled(int segment, bool on);
    // Sets a segment's state as the program's own change.
    void setQuietly(int segment, bool on);

    std::vector<QToolButton*> buttons_;
    Tracking tracking_;
    bool programChange_ = false;
};

}  // namespace ob
