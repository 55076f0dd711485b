// Drawing the launcher window's content with ImGui: artwork, link, close button, status, progress.
#include "view/draw.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <string>

#include "imgui.h"
#include "imgui_internal.h"  // the keyboard focus and whether it is shown
#include "view/layout.h"
#include "view/view.h"
#include "view/view_frame.h"
#include "window/window.h"

namespace quillmoor::shell {
namespace {

constexpr ImU32 link_colour = IM_COL32(115, 87, 73, 255);
constexpr const char* kOpenLogFolder = "Open log folder";
constexpr ImU32 failed_colour = IM_COL32(255, 0, 0, 255);
constexpr ImU32 progress_track_colour = IM_COL32(10, 10, 10, 255);
constexpr ImU32 progress_fill_colour = IM_COL32(243, 116, 41, 255);
constexpr ImU32 error_marker_colour = IM_COL32(255, 0, 0, 255);
constexpr ImU32 focus_ring_colour = IM_COL32(255, 255, 255, 255);
constexpr ImU32 failure_backdrop_colour = IM_COL32(0, 0, 0, 235);
constexpr ImU32 failure_backdrop_rim_colour = IM_COL32(0, 0, 0, 90);

// The colours of one frame: the artwork's own, or the system's high-contrast ones.
struct Palette {
  bool artwork = true;
  ImU32 background = 0;  // without the artwork
  ImU32 text = IM_COL32(255, 255, 255, 255);
  ImU32 link = link_colour;
  ImU32 failed = failed_colour;
  ImU32 track = progress_track_colour;
  ImU32 track_border = 0;  // none when 0
  ImU32 fill = progress_fill_colour;
  ImU32 focus_ring = focus_ring_colour;
};

Palette palette_for(const WindowResources& resources) {
  if (!resources.system_colours) {
    return {};
  }
  const SystemColours& system = *resources.system_colours;
  // A failure is told by its words; red on a theme of the player's choice could vanish.
  return {false,       system.background, system.text, system.link, system.text, system.background,
          system.text, system.highlight,  system.text};
}

// In points, like the layout.
constexpr float error_marker_width = 2.0f;
constexpr float focus_ring_width = 2.0f;
constexpr float focus_ring_gap = 2.0f;  // between the widget and its ring
// Around the failure's text; the rim ends above the progress bar.
constexpr float failure_backdrop_pad_x = 6.0f;
constexpr float failure_backdrop_pad_y = 1.5f;
constexpr float failure_backdrop_rim = 1.5f;
constexpr float failure_backdrop_rounding = 4.0f;

ImVec2 min_of(const layout::Rect& rect) { return {rect.x0, rect.y0}; }
ImVec2 max_of(const layout::Rect& rect) { return {rect.x1, rect.y1}; }
ImVec2 size_of(const layout::Rect& rect) { return {rect.width(), rect.height()}; }

// The layout is in points; the drawing is in window pixels, `scale` per point
// (1 at 100 %, where both are the same).
layout::Rect in_pixels(const layout::Rect& rect, float scale) { return layout::scaled(rect, scale); }

// The central panel: the whole window, no fill, no border, margins 24/16.
void begin_central_panel(float scale) {
  const layout::Rect window = in_pixels(layout::window_rect(), scale);
  ImGui::SetNextWindowPos(min_of(window));
  ImGui::SetNextWindowSize(size_of(window));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(layout::margin_x * scale, layout::margin_y * scale));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("##central_panel", nullptr, flags);
}

void end_central_panel() {
  ImGui::End();
  ImGui::PopStyleVar(3);
}

// A crisp frame of filled bars along the inside of `rect` (no anti-aliased edges).
void draw_frame(ImDrawList& draw_list, const layout::Rect& rect, float width, ImU32 colour) {
  draw_list.AddRectFilled({rect.x0, rect.y0}, {rect.x1, rect.y0 + width}, colour);
  draw_list.AddRectFilled({rect.x0, rect.y1 - width}, {rect.x1, rect.y1}, colour);
  draw_list.AddRectFilled({rect.x0, rect.y0}, {rect.x0 + width, rect.y1}, colour);
  draw_list.AddRectFilled({rect.x1 - width, rect.y0}, {rect.x1, rect.y1}, colour);
}

// Stands in for an image that could not be decoded: a red frame along the
// inside of its rectangle (in pixels).
void draw_image(ImDrawList& draw_list, unsigned texture, const layout::Rect& rect, float scale) {
  if (texture == 0) {
    draw_frame(draw_list, rect, error_marker_width * scale, error_marker_colour);
    return;
  }
  draw_list.AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)), min_of(rect), max_of(rect));
}

// Stretched over the whole window (linear filtering at any scale), under
// everything else; the plain background colour in high contrast.
void draw_background(const WindowResources& resources, const Palette& palette) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (!palette.artwork) {
    ImGui::GetBackgroundDrawList()->AddRectFilled({0.0f, 0.0f}, display, palette.background);
    return;
  }
  draw_image(*ImGui::GetBackgroundDrawList(), resources.background_texture, {0.0f, 0.0f, display.x, display.y},
             resources.scale);
}

// Text on one line, cut off at the window's edge rather than at the margin.
// `where` and `size` in points; the font is rasterised for the scale.
void draw_unwrapped_text(ImFont* font, float size, const layout::Rect& where, ImU32 colour, const std::string& text,
                         float scale) {
  const layout::Rect window = in_pixels(layout::window_rect(), scale);
  ImDrawList& draw_list = *ImGui::GetWindowDrawList();
  draw_list.PushClipRect(min_of(window), max_of(window), false);
  draw_list.AddText(font, size * scale, min_of(in_pixels(where, scale)), colour, text.data(),
                    text.data() + text.size());
  draw_list.PopClipRect();
}

// Whether the keyboard focus is shown: it arrived by a key (Tab, an arrow),
// and no click has happened since.
bool keyboard_focus_shown() { return !GImGui->NavDisableHighlight; }

bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// The toolkit activates the focused widget with Space only; Enter does it too,
// as a player expects of a button, once the focus is shown.
bool enter_pressed() { return key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter); }

// An invisible widget over `rect` (pixels) that takes clicks and keyboard activation.
bool press_area(const char* id, const layout::Rect& rect) {
  if (rect.empty()) {
    return false;
  }
  ImGui::SetCursorScreenPos(min_of(rect));
  const bool pressed = ImGui::InvisibleButton(id, size_of(rect));
  return pressed || (ImGui::IsItemFocused() && keyboard_focus_shown() && enter_pressed());
}

// A white frame around the widget just submitted over `rect` (pixels) while
// it has the keyboard focus, so a player who moves with Tab sees where they are.
void focus_ring(const layout::Rect& rect, float scale, ImU32 colour) {
  if (rect.empty() || !ImGui::IsItemFocused() || !keyboard_focus_shown()) {
    return;
  }
  const float outset = (focus_ring_gap + focus_ring_width) * scale;
  const layout::Rect ring{rect.x0 - outset, rect.y0 - outset, rect.x1 + outset, rect.y1 + outset};
  draw_frame(*ImGui::GetWindowDrawList(), ring, focus_ring_width * scale, colour);
}

// ImGui 1.86 moves the focus with Tab between text fields only: here Tab moves
// it from the link to the close button, then to "Open log folder" when the
// failed state shows it (Shift+Tab backwards), round and round.
enum class TabStop { none, link, close_button, log_folder };

struct TabStopIds {
  ImGuiID link;
  ImGuiID close_button;
  ImGuiID log_folder;
  bool log_folder_shown;
};

TabStop tab_stop_wanted(const TabStopIds& ids) {
  const ImGuiIO& io = ImGui::GetIO();
  if (!ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab)) || io.KeyCtrl || io.KeyAlt) {
    return TabStop::none;
  }
  // ImGui gives the first widget the focus unseen when the window opens; the
  // first Tab shows the focus on the first stop rather than moving it on.
  const ImGuiID focused = keyboard_focus_shown() ? ImGui::GetFocusID() : 0;
  const TabStop last = ids.log_folder_shown ? TabStop::log_folder : TabStop::close_button;
  if (io.KeyShift) {
    if (focused == ids.close_button) return TabStop::link;
    if (focused == ids.log_folder && ids.log_folder_shown) return TabStop::close_button;
    return last;
  }
  if (focused == ids.link) return TabStop::close_button;
  if (focused == ids.close_button && ids.log_folder_shown) return TabStop::log_folder;
  return TabStop::link;
}

// Call right before submitting the widget `stop` stands for.
void take_tab_focus(TabStop wanted, TabStop stop) {
  if (wanted == stop) {
    ImGui::SetKeyboardFocusHere();
  }
}

void show_hand_when_hovered() {
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
}

// The top row as it was laid out last frame; empty in the first frame.
class RememberedRow {
 public:
  RememberedRow() : storage_(*ImGui::GetStateStorage()), key_(ImGui::GetID("##top_row")) {}

  layout::Rect load() const {
    return {storage_.GetFloat(key_ + 0), storage_.GetFloat(key_ + 1), storage_.GetFloat(key_ + 2),
            storage_.GetFloat(key_ + 3)};
  }
  void store(const layout::Rect& row) {
    storage_.SetFloat(key_ + 0, row.x0);
    storage_.SetFloat(key_ + 1, row.y0);
    storage_.SetFloat(key_ + 2, row.x1);
    storage_.SetFloat(key_ + 3, row.y1);
  }

 private:
  ImGuiStorage& storage_;
  ImGuiID key_;
};

// Where a press moves the window: the top row as laid out last frame (in
// pixels). The link and the close button take their rectangles out of it as
// they are drawn.
void register_drag_area(WindowContext& context, const layout::Rect& previous_row) {
  context.set_drag_area(previous_row.x0, previous_row.y0, previous_row.x1, previous_row.y1);
}

void exclude_from_drag(WindowContext& context, const layout::Rect& rect) {
  context.exclude_from_drag_area(rect.x0, rect.y0, rect.x1, rect.y1);
}

void host_link(WindowContext& context, const LauncherView& view, const WindowResources& resources,
               const Palette& palette, const layout::Rect& row, TabStop tab_stop) {
  ImFont* font = resources.link_font != nullptr ? resources.link_font : ImGui::GetFont();
  const ImVec2 text = font->CalcTextSizeA(layout::link_font_size, FLT_MAX, 0.0f, view.host_name.c_str(),
                                          view.host_name.c_str() + view.host_name.size());
  const layout::Rect link = layout::link_rect(row, text.x, text.y);
  const layout::Rect link_pixels = in_pixels(link, resources.scale);
  take_tab_focus(tab_stop, TabStop::link);
  if (press_area("##host_link", link_pixels)) {
    open_site_link(context, view.host_url);
  }
  show_hand_when_hovered();
  focus_ring(link_pixels, resources.scale, palette.focus_ring);
  draw_unwrapped_text(font, layout::link_font_size, link, palette.link, view.host_name, resources.scale);
  exclude_from_drag(context, link_pixels);
}

void close_button(WindowContext& context, LauncherView& view, const WindowResources& resources, const Palette& palette,
                  const layout::Rect& row, TabStop tab_stop) {
  const layout::Rect button = in_pixels(layout::close_button_rect(row), resources.scale);
  take_tab_focus(tab_stop, TabStop::close_button);
  if (press_area("##close", button)) {
    press_close_button(view);
  }
  show_hand_when_hovered();
  focus_ring(button, resources.scale, palette.focus_ring);
  draw_image(*ImGui::GetWindowDrawList(), resources.cross_texture, button, resources.scale);
  exclude_from_drag(context, button);
}

// Escape is the close button's key, wherever the focus is.
void close_on_escape(LauncherView& view) {
  if (key_pressed(ImGuiKey_Escape)) {
    press_close_button(view);
  }
}

bool log_folder_link_shown(const LauncherView& view) { return view.failed && !view.log_folder.empty(); }

void top_row(WindowContext& context, LauncherView& view, const WindowResources& resources, const Palette& palette,
             TabStop tab_stop) {
  RememberedRow remembered;
  register_drag_area(context, in_pixels(remembered.load(), resources.scale));
  const float link_height = resources.link_font != nullptr ? layout::link_font_size : ImGui::GetFontSize();
  const layout::Rect row = layout::top_row_rect(std::max(link_height, layout::close_button_size));
  host_link(context, view, resources, palette, row, tab_stop);
  close_button(context, view, resources, palette, row, tab_stop);
  remembered.store(row);
}

void progress_bar(float progress, float scale, const Palette& palette) {
  ImDrawList& draw_list = *ImGui::GetWindowDrawList();
  const layout::Rect track = in_pixels(layout::progress_track_rect(), scale);
  draw_list.AddRectFilled(min_of(track), max_of(track), palette.track);
  const layout::Rect fill = in_pixels(layout::progress_fill_rect(progress), scale);
  if (!fill.empty()) {
    draw_list.AddRectFilled(min_of(fill), max_of(fill), palette.fill);
  }
  if (palette.track_border != 0) {
    draw_frame(draw_list, track, scale, palette.track_border);
  }
}

// Red on the artwork reads at about 2:1; on this backdrop at 4.5:1 or more
// (WCAG AA) whatever lies beneath: its core lets through at most 8 % of a
// white artwork, and a fainter rim softens its edge.
void failure_backdrop(ImFont* font, float size, const layout::Rect& text_box, const std::string& text, float scale,
                      float rim_width = failure_backdrop_rim) {
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  const layout::Rect core{text_box.x0 - failure_backdrop_pad_x, text_box.y0 - failure_backdrop_pad_y,
                          text_box.x0 + extent.x + failure_backdrop_pad_x,
                          text_box.y0 + extent.y + failure_backdrop_pad_y};
  const layout::Rect rim{core.x0 - rim_width, core.y0 - rim_width, core.x1 + rim_width, core.y1 + rim_width};
  const layout::Rect window = in_pixels(layout::window_rect(), scale);
  ImDrawList& draw_list = *ImGui::GetWindowDrawList();
  draw_list.PushClipRect(min_of(window), max_of(window), false);
  const layout::Rect rim_pixels = in_pixels(rim, scale);
  const layout::Rect core_pixels = in_pixels(core, scale);
  draw_list.AddRectFilled(min_of(rim_pixels), max_of(rim_pixels), failure_backdrop_rim_colour,
                          (failure_backdrop_rounding + rim_width) * scale);
  draw_list.AddRectFilled(min_of(core_pixels), max_of(core_pixels), failure_backdrop_colour,
                          failure_backdrop_rounding * scale);
  draw_list.PopClipRect();
}

void status_line(const LauncherView& view, const WindowResources& resources, const Palette& palette) {
  ImFont* font = resources.body_font != nullptr ? resources.body_font : ImGui::GetFont();
  const float size = resources.body_font != nullptr ? layout::body_font_size : ImGui::GetFontSize();
  const layout::Rect row = layout::status_row_rect();
  const float top = layout::centred_top(row, size);
  const layout::Rect text_box{row.x0, top, row.x1, top + size};
  // The system's high-contrast colours need no backdrop, and a dark one could hide their text.
  if (view.failed && palette.artwork && !view.status.empty())
    failure_backdrop(font, size, text_box, view.status, resources.scale);
  const ImU32 colour = view.failed ? palette.failed : palette.text;
  draw_unwrapped_text(font, size, text_box, colour, view.status, resources.scale);
}

// "Open log folder" under the bar, in the failed state only: underlined, as
// links are, in the status line's white on the failure's backdrop.
void log_folder_link(WindowContext& context, const LauncherView& view, const WindowResources& resources,
                     const Palette& palette, TabStop tab_stop) {
  if (!log_folder_link_shown(view)) return;
  ImFont* font = resources.body_font != nullptr ? resources.body_font : ImGui::GetFont();
  const float size = resources.body_font != nullptr ? layout::body_font_size : ImGui::GetFontSize();
  const ImVec2 text =
      font->CalcTextSizeA(size, FLT_MAX, 0.0f, kOpenLogFolder, kOpenLogFolder + std::strlen(kOpenLogFolder));
  const layout::Rect link = layout::log_folder_link_rect(text.x, size);
  const layout::Rect link_pixels = in_pixels(link, resources.scale);
  // No rim: the bottom margin holds the text and the backdrop's core alone.
  if (palette.artwork) failure_backdrop(font, size, link, kOpenLogFolder, resources.scale, 0.0f);
  take_tab_focus(tab_stop, TabStop::log_folder);
  if (press_area("##log_folder", link_pixels)) {
    open_log_folder(context, view);
  }
  show_hand_when_hovered();
  focus_ring(link_pixels, resources.scale, palette.focus_ring);
  const ImU32 colour = palette.text;
  draw_unwrapped_text(font, size, link, colour, kOpenLogFolder, resources.scale);
  const float underline = link_pixels.y1 - std::max(1.0f, resources.scale);
  ImGui::GetWindowDrawList()->AddRectFilled({link_pixels.x0, underline}, {link_pixels.x1, link_pixels.y1}, colour);
}

}  // namespace

void draw_window(WindowContext& context, LauncherView& view) {
  const WindowResources& resources = context.resources();
  const Palette palette = palette_for(resources);
  context.will_draw_text(view.host_name);
  context.will_draw_text(view.status);
  begin_central_panel(resources.scale);
  draw_background(resources, palette);
  const TabStop tab_stop = tab_stop_wanted({ImGui::GetID("##host_link"), ImGui::GetID("##close"),
                                            ImGui::GetID("##log_folder"), log_folder_link_shown(view)});
  top_row(context, view, resources, palette, tab_stop);
  close_on_escape(view);
  progress_bar(view.progress, resources.scale, palette);
  status_line(view, resources, palette);
  log_folder_link(context, view, resources, palette, tab_stop);
  end_central_panel();
}

}  // namespace quillmoor::shell
