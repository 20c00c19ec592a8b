// Until the grid lands the library view is an empty canvas that keeps its scope and query.
#include "views/LibraryViewController.h"

namespace ob {

namespace {

std::string trimmed(const std::string& text) {
    const auto* spaces = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(spaces);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

}  // namespace

LibraryViewController::LibraryViewController(Library& library, QObject* parent)
    : QObject(parent), library_(library), view_(new CanvasView) {
    view_->setObjectName("library");
}

LibraryViewController::~LibraryViewController() {
    if (view_ && !view_->parent()) delete view_.data();
}

void LibraryViewController::markVisibleDirty() {}

void LibraryViewController::search(const std::string& text) {
    std::string next = trimmed(text);
    if (next == query) return;
    query = std::move(next);
    ++reloads_;
}

void LibraryViewController::select(const Scope& next) {
    if (next == scope) return;
    scope = next;
    ++reloads_;
}

void LibraryViewController::setActive(bool active) { active_ = active; }

}  // namespace ob
