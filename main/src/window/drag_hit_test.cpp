// The hit test that makes the free part of the top row move the window.
#include "window/drag_hit_test.h"

#include <algorithm>

namespace quillmoor::shell {

DragHitTest::DragHitTest(SDL_Window* window) : window_(window) {
  // The window manager then moves the window; the press never reaches the GUI.
  SDL_SetWindowHitTest(window_, &DragHitTest::hit_test, this);
}

DragHitTest::~DragHitTest() { SDL_SetWindowHitTest(window_, nullptr, nullptr); }

void DragHitTest::set_area(const Rect& area) {
  area_ = area;
  exclusions_.clear();
}

void DragHitTest::exclude(const Rect& widget) { exclusions_.push_back(widget); }

SDL_HitTestResult SDLCALL DragHitTest::hit_test(SDL_Window*, const SDL_Point* point, void* data) {
  const auto* self = static_cast<const DragHitTest*>(data);
  return self->is_draggable(static_cast<float>(point->x), static_cast<float>(point->y)) ? SDL_HITTEST_DRAGGABLE
                                                                                        : SDL_HITTEST_NORMAL;
}

bool DragHitTest::is_draggable(float x, float y) const {
  if (!area_.contains(x, y)) {
    return false;
  }
  return std::none_of(exclusions_.begin(), exclusions_.end(),
                      [&](const Rect& widget) { return widget.contains(x, y); });
}

}  // namespace quillmoor::shell
