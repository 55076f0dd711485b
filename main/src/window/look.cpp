// Loading the window's look: theme, fonts from the executable, artwork textures; prepare_look.
#include "window/look.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>

#include "embedded_assets.h"
#include "imgui.h"
#include "platform/fallback_fonts.h"
#include "quillmoor/logging.h"
#include "window/gl_renderer.h"
#include "window/measures.h"

namespace quillmoor::shell {
namespace {

// The look run_window is preparing on this thread, like ImGui's current context.
thread_local Look* look_being_prepared = nullptr;

}  // namespace

void Look::load() {
  if (loaded_) {
    return;
  }
  loaded_ = true;
  resources_.system_colours = high_contrast_colours();
  load_fonts();
  load_textures();
}

void Look::load_fonts() {
  ranges_ = glyph_ranges(glyphs_.characters());
  borrowed_.clear();
  add_fonts();
  borrow_system_fonts();
}

// The embedded font at both sizes, each with the borrowed fonts merged in, built.
void Look::add_fonts() {
  static_assert(sizeof(ImWchar) == sizeof(unsigned short));
  const std::span<const unsigned char> font = assets::body_font_ttf();
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  atlas.Clear();
  // Rasterised at the size they are drawn in on this monitor, so text stays
  // sharp instead of being stretched.
  const float scale = resources_.scale;
  const auto add = [&](float size) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
    // ImGui takes a mutable pointer but only reads the font data.
    void* data = const_cast<unsigned char*>(font.data());
    ImFont* added = atlas.AddFontFromMemoryTTF(data, static_cast<int>(font.size()), size * scale, &config,
                                               reinterpret_cast<const ImWchar*>(ranges_.data()));
    for (BorrowedFont& borrowed : borrowed_) {
      ImFontConfig merge;
      merge.FontDataOwnedByAtlas = false;
      merge.MergeMode = true;  // fills only what the embedded font lacks
      atlas.AddFontFromMemoryTTF(borrowed.bytes.data(), static_cast<int>(borrowed.bytes.size()), size * scale, &merge,
                                 reinterpret_cast<const ImWchar*>(borrowed.ranges.data()));
    }
    return added;
  };
  // The first font added is the default one, used for every text without its own.
  resources_.body_font = add(body_font_size);
  resources_.link_font = add(link_font_size);
  atlas.Build();
}

std::vector<char32_t> Look::missing_characters() const {
  std::vector<char32_t> missing;
  for (const char32_t c : glyphs_.characters()) {
    if (resources_.body_font->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) {
      missing.push_back(c);
    }
  }
  return missing;
}

// DejaVu Sans covers Latin, Greek and Cyrillic; other scripts (CJK, Thai, the
// Indic ones) come from the system's fonts, each kept only if it adds glyphs.
void Look::borrow_system_fonts() {
  std::vector<char32_t> missing = missing_characters();
  if (missing.empty()) {
    return;
  }
  for (const std::filesystem::path& file : fallback_font_files(missing)) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
      continue;
    }
    borrowed_.push_back({std::move(bytes), glyph_ranges(missing, false)});
    add_fonts();
    std::vector<char32_t> still_missing = missing_characters();
    if (still_missing.size() == missing.size()) {
      borrowed_.pop_back();
    }
    missing = std::move(still_missing);
    if (missing.empty()) {
      break;
    }
  }
  add_fonts();
  if (!missing.empty()) {
    logging::get("main::window")->warn("no font here draws {} of the characters shown", missing.size());
  }
}

void Look::rescale(float scale) {
  if (scale == resources_.scale) {
    return;
  }
  resources_.scale = scale;
  if (!loaded_) {
    return;
  }
  load_fonts();
  // The renderer keeps the atlas as a texture of its own.
  gl_renderer_reload_fonts();
}

bool Look::need_text(std::string_view text) {
  const bool added = glyphs_.add_text(text);
  glyphs_changed_ = glyphs_changed_ || added;
  return added;
}

bool Look::refresh_glyphs() {
  if (!glyphs_changed_ || !loaded_) {
    return false;
  }
  glyphs_changed_ = false;
  load_fonts();
  gl_renderer_reload_fonts();
  return true;
}

void Look::load_textures() {
  // A texture that cannot be decoded keeps the name 0; the drawing shows an
  // error marker in its place.
  if (auto image = decode_png(assets::background_png())) {
    background_ = upload_texture(*image);
  }
  if (auto image = decode_png(assets::cross_png())) {
    cross_ = upload_texture(*image);
  }
  resources_.background_texture = background_.id();
  resources_.cross_texture = cross_.id();
}

PreparingLook::PreparingLook(Look& look) { look_being_prepared = &look; }

PreparingLook::~PreparingLook() { look_being_prepared = nullptr; }

void prepare_look() {
  if (ImGui::GetCurrentContext() == nullptr) {
    return;
  }
  ImGui::StyleColorsDark();
  ImGui::GetStyle().Colors[ImGuiCol_Text] = ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
  if (look_being_prepared != nullptr) {
    look_being_prepared->load();
  }
}

}  // namespace quillmoor::shell
