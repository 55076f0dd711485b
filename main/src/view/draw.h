#pragma once
// Draws the launcher window's content from the view: artwork, link, close
// button, status line and progress bar.

namespace quillmoor::shell {

class WindowContext;
struct LauncherView;

// Call between ImGui::NewFrame and ImGui::Render. Besides drawing it may set
// `close_requested`, send on `cancel`, set the cursor and open the web site.
void draw_window(WindowContext& context, LauncherView& view);

}  // namespace quillmoor::shell
