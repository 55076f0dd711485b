// Opening and closing SDL, the borderless OpenGL window, its context and the GUI toolkit.
#include "window/sdl_session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "imgui.h"
#include "imgui_impl_sdl.h"
#include "quillmoor/logging.h"
#include "window/display_scale.h"
#include "window/gl_profiles.h"
#include "window/gl_renderer.h"

namespace quillmoor::shell {
namespace {

void request_gl_configuration() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
  SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, 0);
}

// Without a display SDL falls back to drivers that draw nowhere; a launcher
// window nobody can see must fail instead. An explicit SDL_VIDEODRIVER stands.
bool draws_nowhere(const char* driver) {
  // Building a std::string from a null pointer is undefined, so no driver becomes an empty name,
  // which matches neither driver below.
  const std::string name = driver != nullptr ? driver : "";
  return std::getenv("SDL_VIDEODRIVER") == nullptr && (name == "offscreen" || name == "dummy");
}

void request_gl_profile(const GlProfile& profile) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, profile.core ? SDL_GL_CONTEXT_PROFILE_CORE : 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, profile.major);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, profile.minor);
}

// The current context's version as its driver states it.
std::optional<GlVersion> current_gl_version() {
  using GetString = const unsigned char*(SDLCALL*)(unsigned);
  constexpr unsigned gl_version_name = 0x1F02;  // GL_VERSION
  auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  const unsigned char* text = get_string != nullptr ? get_string(gl_version_name) : nullptr;
  if (text == nullptr) {
    return std::nullopt;
  }
  return parse_gl_version(reinterpret_cast<const char*>(text));
}

WindowError no_graphics(std::string message) { return {WindowError::Kind::no_graphics, std::move(message)}; }

}  // namespace

// SDL keeps only its latest error message, so call this right after the failing call, before
// another SDL call can replace it.
std::string sdl_failure(const char* what) { return std::string(what) + ": " + SDL_GetError(); }

Expected<void, WindowError> SdlSession::open(const WindowOptions& options) {
  // Closing the window (Alt+F4, the taskbar) is a request to the app, which
  // may wait for its work to end; SDL would otherwise quit on its own.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  sdl_started_ = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
  if (!sdl_started_) {
    return unexpected(WindowError{WindowError::Kind::no_display, sdl_failure("initialising SDL failed")});
  }
  if (const char* driver = SDL_GetCurrentVideoDriver(); draws_nowhere(driver)) {
    return unexpected(WindowError{WindowError::Kind::no_display, "no display to open the window on (SDL chose its " +
                                                                     std::string(driver) + " video driver)"});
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
    shutdown_gl_renderer();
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

Expected<void, WindowError> SdlSession::open_window(const WindowOptions& options) {
  request_gl_configuration();
  // Hidden until it can draw, at its size for the monitor it is on.
  const Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
  window_.reset(SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, options.width,
                                 options.height, flags));
  if (!window_) {
    return unexpected(no_graphics(sdl_failure("creating the window failed")));
  }
  options_ = options;
  if (const float scale = display_scale_of(window_.get()); scale != scale_) {
    fit_to_scale(scale);
    // SDL centred it at its size in points.
    const int display = std::max(SDL_GetWindowDisplayIndex(window_.get()), 0);
    SDL_SetWindowPosition(window_.get(), SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                          SDL_WINDOWPOS_CENTERED_DISPLAY(display));
  }
  return {};
}

void SdlSession::show() { SDL_ShowWindow(window_.get()); }

void SdlSession::fit_to_scale(float scale) {
  scale_ = scale;
  SDL_SetWindowSize(window_.get(), static_cast<int>(std::lround(static_cast<float>(options_.width) * scale)),
                    static_cast<int>(std::lround(static_cast<float>(options_.height) * scale)));
}

// The best context the driver makes that the renderer can draw with.
Expected<void, WindowError> SdlSession::open_gl_context() {
  std::string refusals;
  for (const GlProfile& profile : gl_profiles) {
    auto refused = try_gl_profile(profile);
    if (!refused) {
      logging::get("main::window")->info("drawing with {}", profile.name);
      return {};
    }
    refusals += (refusals.empty() ? "" : "; ") + std::string(profile.name) + ": " + *refused;
  }
  return unexpected(no_graphics("the graphics driver offers no OpenGL 2.1 or newer; " + refusals));
}

// Nothing when the context is made and current; else why not.
std::optional<std::string> SdlSession::try_gl_profile(const GlProfile& profile) {
  request_gl_profile(profile);
  gl_.reset(SDL_GL_CreateContext(window_.get()));
  if (!gl_) {
    return std::string(SDL_GetError());
  }
  if (SDL_GL_MakeCurrent(window_.get(), gl_.get()) != 0) {
    gl_.reset();
    return sdl_failure("activating it failed");
  }
  const auto version = current_gl_version();
  if (!version || !context_serves(profile, *version)) {
    gl_.reset();
    return version ? "the driver made " + std::to_string(version->major) + "." + std::to_string(version->minor)
                   : std::string("the driver states no version");
  }
  profile_ = &profile;
  SDL_GL_SetSwapInterval(1);  // vsync where the driver offers it; no vsync is fine too
  return std::nullopt;
}

Expected<void, WindowError> SdlSession::open_gui_toolkit() {
  gui_ = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window is remembered between runs
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  gui_platform_ready_ = ImGui_ImplSDL2_InitForOpenGL(window_.get(), gl_.get());
  if (!gui_platform_ready_) {
    return unexpected(no_graphics("initialising the GUI toolkit for the window failed"));
  }
  gui_renderer_ready_ = init_gl_renderer(*profile_);
  if (!gui_renderer_ready_) {
    return unexpected(no_graphics("loading the OpenGL functions failed"));
  }
  return {};
}

}  // namespace quillmoor::shell
