// Drawing the launcher window's content with ImGui: artwork, link, close button, status, progress.
#include "view/draw.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <string>

#include "imgui.h"
#include "view/layout.h"
#include "view/view.h"
#include "view/view_frame.h"
#include "window/window.h"

namespace quillmoor::shell {
namespace {

constexpr ImU32 link_colour = IM_COL32(115, 87, 73, 255);
constexpr ImU32 failed_colour = IM_COL32(255, 0, 0, 255);
constexpr ImU32 progress_track_colour = IM_COL32(10, 10, 10, 255);
constexpr ImU32 progress_fill_colour = IM_COL32(243, 116, 41, 255);
constexpr ImU32 error_marker_colour = IM_COL32(255, 0, 0, 255);

ImVec2 min_of(const layout::Rect& rect) { return {rect.x0, rect.y0}; }
ImVec2 max_of(const layout::Rect& rect) { return {rect.x1, rect.y1}; }
ImVec2 size_of(const layout::Rect& rect) { return {rect.width(), rect.height()}; }

// The central panel: the whole window, no fill, no border, margins 24/16.
void begin_central_panel() {
  const layout::Rect window = layout::window_rect();
  ImGui::SetNextWindowPos(min_of(window));
  ImGui::SetNextWindowSize(size_of(window));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(layout::margin_x, layout::margin_y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus |
                                     ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("##central_panel", nullptr, flags);
}

void end_central_panel() {
  ImGui::End();
  ImGui::PopStyleVar(3);
}

// Stands in for an image that could not be decoded: a crisp red frame along
// the inside of its rectangle.
void draw_error_marker(ImDrawList& draw_list, const layout::Rect& rect) {
  constexpr float width = 2.0f;
  draw_list.AddRectFilled({rect.x0, rect.y0}, {rect.x1, rect.y0 + width}, error_marker_colour);
  draw_list.AddRectFilled({rect.x0, rect.y1 - width}, {rect.x1, rect.y1}, error_marker_colour);
  draw_list.AddRectFilled({rect.x0, rect.y0}, {rect.x0 + width, rect.y1}, error_marker_colour);
  draw_list.AddRectFilled({rect.x1 - width, rect.y0}, {rect.x1, rect.y1}, error_marker_colour);
}

void draw_image(ImDrawList& draw_list, unsigned texture, const layout::Rect& rect) {
  if (texture == 0) {
    draw_error_marker(draw_list, rect);
    return;
  }
  draw_list.AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)), min_of(rect), max_of(rect));
}

// Stretched over the whole window (at any scale), under everything else.
void draw_background(const WindowResources& resources) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  draw_image(*ImGui::GetBackgroundDrawList(), resources.background_texture, {0.0f, 0.0f, display.x, display.y});
}

// Text on one line, cut off at the window's edge rather than at the margin.
void draw_unwrapped_text(ImFont* font, float size, const layout::Rect& where, ImU32 colour, const std::string& text) {
  const layout::Rect window = layout::window_rect();
  ImDrawList& draw_list = *ImGui::GetWindowDrawList();
  draw_list.PushClipRect(min_of(window), max_of(window), false);
  draw_list.AddText(font, size, min_of(where), colour, text.data(), text.data() + text.size());
  draw_list.PopClipRect();
}

// An invisible widget over `rect` that takes clicks and keyboard activation.
bool press_area(const char* id, const layout::Rect& rect) {
  if (rect.empty()) {
    return false;
  }
  ImGui::SetCursorScreenPos(min_of(rect));
  return ImGui::InvisibleButton(id, size_of(rect));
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

// Where a press moves the window: the top row as laid out last frame. The link
// and the close button take their rectangles out of it as they are drawn.
void register_drag_area(WindowContext& context, const layout::Rect& previous_row) {
  context.set_drag_area(previous_row.x0, previous_row.y0, previous_row.x1, previous_row.y1);
}

void exclude_from_drag(WindowContext& context, const layout::Rect& rect) {
  context.exclude_from_drag_area(rect.x0, rect.y0, rect.x1, rect.y1);
}

layout::Rect host_link(WindowContext& context, const LauncherView& view, const WindowResources& resources,
                       const layout::Rect& row) {
  ImFont* font = resources.link_font != nullptr ? resources.link_font : ImGui::GetFont();
  const ImVec2 text = font->CalcTextSizeA(layout::link_font_size, FLT_MAX, 0.0f, view.host_name.c_str(),
                                          view.host_name.c_str() + view.host_name.size());
  const layout::Rect link = layout::link_rect(row, text.x, text.y);
  if (press_area("##host_link", link)) {
    context.open_url(view.host_url);
  }
  show_hand_when_hovered();
  draw_unwrapped_text(font, layout::link_font_size, link, link_colour, view.host_name);
  exclude_from_drag(context, link);
  return link;
}

void close_button(WindowContext& context, LauncherView& view, const WindowResources& resources,
                  const layout::Rect& row) {
  const layout::Rect button = layout::close_button_rect(row);
  if (press_area("##close", button)) {
    press_close_button(view);
  }
  show_hand_when_hovered();
  draw_image(*ImGui::GetWindowDrawList(), resources.cross_texture, button);
  exclude_from_drag(context, button);
}

void top_row(WindowContext& context, LauncherView& view, const WindowResources& resources) {
  RememberedRow remembered;
  register_drag_area(context, remembered.load());
  const float link_height = resources.link_font != nullptr ? layout::link_font_size : ImGui::GetFontSize();
  const layout::Rect row = layout::top_row_rect(std::max(link_height, layout::close_button_size));
  host_link(context, view, resources, row);
  close_button(context, view, resources, row);
  remembered.store(row);
}

void progress_bar(float progress) {
  ImDrawList& draw_list = *ImGui::GetWindowDrawList();
  const layout::Rect track = layout::progress_track_rect();
  draw_list.AddRectFilled(min_of(track), max_of(track), progress_track_colour);
  const layout::Rect fill = layout::progress_fill_rect(progress);
  if (!fill.empty()) {
    draw_list.AddRectFilled(min_of(fill), max_of(fill), progress_fill_colour);
  }
}

void status_line(const LauncherView& view, const WindowResources& resources) {
  ImFont* font = resources.body_font != nullptr ? resources.body_font : ImGui::GetFont();
  const float size = resources.body_font != nullptr ? layout::body_font_size : ImGui::GetFontSize();
  const layout::Rect row = layout::status_row_rect();
  const float top = layout::centred_top(row, size);
  const ImU32 colour = view.failed ? failed_colour : ImGui::GetColorU32(ImGuiCol_Text);
  draw_unwrapped_text(font, size, {row.x0, top, row.x1, top + size}, colour, view.status);
}

}  // namespace

void draw_window(WindowContext& context, LauncherView& view) {
  const WindowResources& resources = context.resources();
  begin_central_panel();
  draw_background(resources);
  top_row(context, view, resources);
  progress_bar(view.progress);
  status_line(view, resources);
  end_central_panel();
}

}  // namespace quillmoor::shell
