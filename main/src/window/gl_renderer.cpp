// The toolkit's renderer for the window's OpenGL context, chosen once.
#include "window/gl_renderer.h"

#include "imgui.h"
#include "imgui_impl_opengl2.h"
#include "imgui_impl_opengl3.h"
#include "window/gl_profiles.h"

namespace quillmoor::shell {
namespace {

bool fixed_function = false;

}  // namespace

bool init_gl_renderer(const GlProfile& profile) {
  fixed_function = profile.major < 3;
  return fixed_function ? ImGui_ImplOpenGL2_Init() : ImGui_ImplOpenGL3_Init(profile.glsl_version);
}

void shutdown_gl_renderer() {
  if (fixed_function) {
    ImGui_ImplOpenGL2_Shutdown();
  } else {
    ImGui_ImplOpenGL3_Shutdown();
  }
}

void gl_renderer_new_frame() {
  if (fixed_function) {
    ImGui_ImplOpenGL2_NewFrame();
  } else {
    ImGui_ImplOpenGL3_NewFrame();
  }
}

void gl_renderer_draw() {
  if (fixed_function) {
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  } else {
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }
}

void gl_renderer_reload_fonts() {
  if (fixed_function) {
    ImGui_ImplOpenGL2_DestroyFontsTexture();
    ImGui_ImplOpenGL2_CreateFontsTexture();
  } else {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
}

}  // namespace quillmoor::shell
