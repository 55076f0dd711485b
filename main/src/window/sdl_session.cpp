// Opening and closing SDL, the borderless OpenGL window, its context and the GUI toolkit.
#include "window/sdl_session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "imgui.h"
#include "imgui_impl_opengl3.h"
#include "imgui_impl_sdl.h"
#include "window/display_scale.h"

namespace quillmoor::shell {
namespace {

constexpr const char* glsl_version = "#version 150";

void request_gl_configuration() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, 0);
}

// Without a display SDL falls back to drivers that draw nowhere; a launcher
// window nobody can see must fail instead. An explicit SDL_VIDEODRIVER stands.
bool draws_nowhere(const char* driver) {
  const std::string name = driver != nullptr ? driver : "";
  return std::getenv("SDL_VIDEODRIVER") == nullptr && (name == "offscreen" || name == "dummy");
}

}  // namespace

std::string sdl_failure(const char* what) { return std::string(what) + ": " + SDL_GetError(); }

Expected<void, std::string> SdlSession::open(const WindowOptions& options) {
  sdl_started_ = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
  if (!sdl_started_) {
    return unexpected(sdl_failure("initialising SDL failed"));
  }
  if (const char* driver = SDL_GetCurrentVideoDriver(); draws_nowhere(driver)) {
    return unexpected("no display to open the window on (SDL chose its " + std::string(driver) + " video driver)");
  }
  if (auto opened = open_window(options); !opened) {
    return opened;
  }
  if (auto opened = open_gl_context(); !opened) {
    return opened;
  }
  return open_gui_toolkit();
}

SdlSession::~SdlSession() {
  if (gui_renderer_ready_) {
    ImGui_ImplOpenGL3_Shutdown();
  }
  if (gui_platform_ready_) {
    ImGui_ImplSDL2_Shutdown();
  }
  if (gui_ != nullptr) {
    ImGui::DestroyContext(gui_);
  }
  gl_.reset();
  window_.reset();
  if (sdl_started_) {
    SDL_Quit();
  }
}

Expected<void, std::string> SdlSession::open_window(const WindowOptions& options) {
  request_gl_configuration();
  // Hidden until it has its size for the monitor it is on.
  const Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  window_.reset(SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, options.width,
                                 options.height, flags));
  if (!window_) {
    return unexpected(sdl_failure("creating the window failed"));
  }
  options_ = options;
  if (const float scale = display_scale_of(window_.get()); scale != scale_) {
    fit_to_scale(scale);
    // SDL centred it at its size in points.
    const int display = std::max(SDL_GetWindowDisplayIndex(window_.get()), 0);
    SDL_SetWindowPosition(window_.get(), SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                          SDL_WINDOWPOS_CENTERED_DISPLAY(display));
  }
  SDL_ShowWindow(window_.get());
  return {};
}

void SdlSession::fit_to_scale(float scale) {
  scale_ = scale;
  SDL_SetWindowSize(window_.get(), static_cast<int>(std::lround(static_cast<float>(options_.width) * scale)),
                    static_cast<int>(std::lround(static_cast<float>(options_.height) * scale)));
}

Expected<void, std::string> SdlSession::open_gl_context() {
  gl_.reset(SDL_GL_CreateContext(window_.get()));
  if (!gl_) {
    return unexpected(sdl_failure("creating the OpenGL context failed"));
  }
  if (SDL_GL_MakeCurrent(window_.get(), gl_.get()) != 0) {
    return unexpected(sdl_failure("activating the OpenGL context failed"));
  }
  SDL_GL_SetSwapInterval(1);  // vsync where the driver offers it; no vsync is fine too
  return {};
}

Expected<void, std::string> SdlSession::open_gui_toolkit() {
  gui_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window is remembered between runs
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  gui_platform_ready_ = ImGui_ImplSDL2_InitForOpenGL(window_.get(), gl_.get());
  if (!gui_platform_ready_) {
    return unexpected(std::string("initialising the GUI toolkit for the window failed"));
  }
  gui_renderer_ready_ = ImGui_ImplOpenGL3_Init(glsl_version);
  if (!gui_renderer_ready_) {
    return unexpected(std::string("loading the OpenGL functions failed"));
  }
  return {};
}

}  // namespace quillmoor::shell
