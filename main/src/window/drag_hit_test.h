#pragma once
// The native move-drag: SDL's hit test turns a press on the free top row into a system move.

#include <SDL.h>

#include <vector>

#include "window/measures.h"

namespace quillmoor::shell {

// Installed on the window for its own lifetime; the drawing tells it each
// frame where the drag area and the widgets on it are.
class DragHitTest {
 public:
  explicit DragHitTest(SDL_Window* window);
  ~DragHitTest();
  DragHitTest(const DragHitTest&) = delete;
  DragHitTest& operator=(const DragHitTest&) = delete;

  // Replaces the drag area and clears the exclusions.
  void set_area(const Rect& area);
  // A widget on the drag area that takes its own presses.
  void exclude(const Rect& widget);

 private:
  static SDL_HitTestResult SDLCALL hit_test(SDL_Window* window, const SDL_Point* point, void* data);
  bool is_draggable(float x, float y) const;

  SDL_Window* window_;
  Rect area_;
  std::vector<Rect> exclusions_;
};

}  // namespace quillmoor::shell
