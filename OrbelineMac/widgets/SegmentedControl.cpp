/*
 * Builds one checkable tool button per segment and sends each user toggle through userToggled,
 * which in select-one mode brings the group back to a single checked button before emitting
 * clicked. Every change the code itself makes goes through setQuietly. setQuietly raises
 * programChange_ around setChecked so the toggled handler ignores the change. The getters read the
 * buttons' checked states directly. A segment's index is its position in buttons_, in the order
 * the segments were given.
 */
#include "widgets/SegmentedControl.h"

#include <QHBoxLayout>
#include <QToolButton>

#include <utility>

#include "widgets/Icons.h"

namespace ob {

SegmentedControl::SegmentedControl(const std::vector<Segment>& segments, Tracking tracking, QWidget* parent)
    : QWidget(parent), tracking_(tracking) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    for (size_t i = 0; i < segments.size(); ++i) {
        auto* button = new QToolButton(this);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setIconSize({18, 18});
        Icons::bind(button, segments[i].symbol);
        button->setToolTip(segments[i].tooltip);
        button->setAccessibleName(segments[i].description);
        layout->addWidget(button);
        buttons_.push_back(button);
        const int index = int(i);
        // Each lambda captures its own index by value, so a toggle reports the segment of the
        // button that sent it.
        connect(button, &QToolButton::toggled, this, [this, index](bool on) {
            if (!programChange_) userToggled(index, on);
        });
    }
}

void SegmentedControl::userToggled(int segment, bool on) {
    if (tracking_ == Tracking::selectOne) {
        // The chosen segment stays on: taking it off would leave nothing selected.
        if (!on) {
            // Turning the button back on goes through setQuietly, so it raises no second toggled
            // call and emits no clicked.
            setQuietly(segment, true);
            return;
        }
        // The others are cleared quietly, so their own toggled signals do not re-enter this
        // method.
        for (int k = 0; k < count(); ++k)
            if (k != segment) setQuietly(k, false);
    }
    emit clicked(segment);
}

void SegmentedControl::setQuietly(int segment, bool on) {
    // std::exchange keeps the flag's earlier value, so a nested quiet change restores true rather
    // than false when it returns.
    const bool outer = std::exchange(programChange_, true);
    buttons_[size_t(segment)]->setChecked(on);
    programChange_ = outer;
}

int SegmentedControl::selectedSegment() const {
    for (int k = 0; k < count(); ++k)
        if (buttons_[size_t(k)]->isChecked()) return k;
    // With every button off, which select-any allows, the result is -1.
    return -1;
}

bool SegmentedControl::isSelected(int segment) const {
    return segment >= 0 && segment < count() && buttons_[size_t(segment)]->isChecked();
}

void SegmentedControl::setSelected(int segment, bool on) {
    if (segment >= 0 && segment < count()) setQuietly(segment, on);
}

void SegmentedControl::deselectAll() {
    for (int k = 0; k < count(); ++k) setQuietly(k, false);
}

}  // namespace ob
