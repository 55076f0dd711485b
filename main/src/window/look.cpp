// Loading the window's look: theme, fonts from the executable, artwork textures; prepare_look.
#include "window/look.h"

#include "embedded_assets.h"
#include "imgui.h"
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
  const std::span<const unsigned char> font = assets::body_font_ttf();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
  // ImGui takes a mutable pointer but only reads the font data.
  void* data = const_cast<unsigned char*>(font.data());
  const int size = static_cast<int>(font.size());
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // Rasterised at the size they are drawn in on this monitor, so text stays
  // sharp instead of being stretched.
  const float scale = resources_.scale;
  // The first font added is the default one, used for every text without its own.
  resources_.body_font = atlas.AddFontFromMemoryTTF(data, size, body_font_size * scale, &config);
  resources_.link_font = atlas.AddFontFromMemoryTTF(data, size, link_font_size * scale, &config);
}

void Look::rescale(float scale) {
  if (scale == resources_.scale) {
    return;
  }
  resources_.scale = scale;
  if (!loaded_) {
    return;
  }
  ImGui::GetIO().Fonts->Clear();
  load_fonts();
  // The renderer keeps the atlas as a texture of its own.
  gl_renderer_reload_fonts();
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
