#include "window.h"

#include <GL/gl.h>
#include <SDL.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "embedded_assets.h"
#include "image.h"
#include "imgui.h"
#include "imgui_impl_opengl3.h"
#include "imgui_impl_sdl.h"
#include "layout.h"
#include "open_web_address.h"

namespace quillmoor::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Frames drawn after each input, so hover state and the cursor shape (which the
// SDL backend applies one frame late) settle before the loop sleeps again.
constexpr int settle_frames = 3;
constexpr const char* glsl_version = "#version 150";

// (12, 12, 12) at alpha 180, premultiplied: where the artwork is partly
// transparent the blend then shows exactly this colour underneath.
constexpr float clear_alpha = 180.0f / 255.0f;
constexpr float clear_grey = 12.0f / 255.0f * clear_alpha;

std::string sdl_failure(const char* what) { return std::string(what) + ": " + SDL_GetError(); }

class SdlLibrary {
 public:
  SdlLibrary() : ok_(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0) {}
  ~SdlLibrary() {
    if (ok_) {
      SDL_Quit();
    }
  }
  SdlLibrary(const SdlLibrary&) = delete;
  SdlLibrary& operator=(const SdlLibrary&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

struct SdlWindowDestroy {
  void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};
using SdlWindowPtr = std::unique_ptr<SDL_Window, SdlWindowDestroy>;

class GlContext {
 public:
  explicit GlContext(SDL_Window* window) : context_(SDL_GL_CreateContext(window)) {}
  ~GlContext() {
    if (context_ != nullptr) {
      SDL_GL_DeleteContext(context_);
    }
  }
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;
  SDL_GLContext get() const { return context_; }

 private:
  SDL_GLContext context_;
};

// The GUI context and both backends; shut down in reverse order of set-up.
class ImGuiSession {
 public:
  ImGuiSession() { context_ = ImGui::CreateContext(); }
  ~ImGuiSession() {
    if (renderer_ready_) {
      ImGui_ImplOpenGL3_Shutdown();
    }
    if (platform_ready_) {
      ImGui_ImplSDL2_Shutdown();
    }
    ImGui::DestroyContext(context_);
  }
  ImGuiSession(const ImGuiSession&) = delete;
  ImGuiSession& operator=(const ImGuiSession&) = delete;

  Expected<void, std::string> init(SDL_Window* window, SDL_GLContext gl) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing of the window is remembered between runs
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    platform_ready_ = ImGui_ImplSDL2_InitForOpenGL(window, gl);
    if (!platform_ready_) {
      return unexpected(std::string("initialising the GUI toolkit for the window failed"));
    }
    renderer_ready_ = ImGui_ImplOpenGL3_Init(glsl_version);
    if (!renderer_ready_) {
      return unexpected(std::string("loading the OpenGL functions failed"));
    }
    return {};
  }

 private:
  ImGuiContext* context_ = nullptr;
  bool platform_ready_ = false;
  bool renderer_ready_ = false;
};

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

// Wakes the window's loop from another thread with an SDL event of our own.
// The window marks it gone before SDL shuts down, so a late caller does nothing.
class CrossThreadWake {
 public:
  explicit CrossThreadWake(Uint32 event_type) : event_type_(event_type) {}

  void wake() {
    std::lock_guard lock(mutex_);
    if (!window_alive_) return;
    SDL_Event event{};
    event.type = event_type_;
    SDL_PushEvent(&event);
  }
  void window_gone() {
    std::lock_guard lock(mutex_);
    window_alive_ = false;
  }
  Uint32 event_type() const { return event_type_; }

 private:
  std::mutex mutex_;
  const Uint32 event_type_;
  bool window_alive_ = true;
};

class LauncherWindow;
// The window run_window is opening on this thread; prepare_look works on it.
thread_local LauncherWindow* window_being_prepared = nullptr;

class LauncherWindow final : public WindowContext {
 public:
  explicit LauncherWindow(SDL_Window* window) : window_(window) {
    // A press on the free part of the top row becomes a native move-drag here,
    // before the GUI sees it; the window manager then moves the window.
    SDL_SetWindowHitTest(window_, &LauncherWindow::hit_test, this);
    if (const Uint32 type = SDL_RegisterEvents(1); type != static_cast<Uint32>(-1)) {
      wake_ = std::make_shared<CrossThreadWake>(type);
    }
  }
  ~LauncherWindow() override {
    if (wake_) wake_->window_gone();
    SDL_SetWindowHitTest(window_, nullptr, nullptr);
  }

  void request_repaint() override { request_repaint_at(Clock::now()); }
  void request_repaint_after(std::chrono::milliseconds delay) override {
    request_repaint_at(Clock::now() + delay);
  }
  CloseHandle close_handle() const override { return CloseHandle{}; }
  // The hit test has already turned the press into a system move-drag, so the
  // GUI never sees a press that could start one; nothing is left to do here.
  void start_window_drag() override {}
  void set_drag_area(float x0, float y0, float x1, float y1) override {
    drag_area_ = {x0, y0, x1, y1};
    drag_exclusions_.clear();
  }
  void exclude_from_drag_area(float x0, float y0, float x1, float y1) override {
    drag_exclusions_.push_back({x0, y0, x1, y1});
  }
  void open_url(const std::string& address) override { shell::open_web_address(address); }
  const WindowResources& resources() const override { return resources_; }
  std::function<void()> cross_thread_repaint() const override {
    if (!wake_) return {};
    return [wake = wake_] { wake->wake(); };
  }

  void load_look_resources();
  Expected<void, std::string> run(App& app);

 private:
  static SDL_HitTestResult SDLCALL hit_test(SDL_Window*, const SDL_Point* point, void* data) {
    const auto* self = static_cast<const LauncherWindow*>(data);
    return self->is_draggable(static_cast<float>(point->x), static_cast<float>(point->y))
               ? SDL_HITTEST_DRAGGABLE
               : SDL_HITTEST_NORMAL;
  }

  bool is_draggable(float x, float y) const {
    if (!drag_area_.contains(x, y)) {
      return false;
    }
    return std::none_of(drag_exclusions_.begin(), drag_exclusions_.end(),
                        [&](const layout::Rect& widget) { return widget.contains(x, y); });
  }

  void request_repaint_at(Clock::time_point when) {
    if (!repaint_at_ || when < *repaint_at_) {
      repaint_at_ = when;
    }
  }
  bool repaint_due() const { return repaint_at_ && *repaint_at_ <= Clock::now(); }

  void load_fonts();
  void load_textures();
  bool wait_for_event(SDL_Event& event) const;
  // Returns true when the event ends the loop.
  bool handle_event(const SDL_Event& event);
  bool releases_pending_press(const SDL_Event& event) const;
  bool is_wake(const SDL_Event& event) const { return wake_ && event.type == wake_->event_type(); }
  // A wake asks for one frame; input asks for a few, so hover and cursor settle.
  int frames_after(const SDL_Event& event, int frames_to_draw) const {
    return is_wake(event) ? frames_to_draw : settle_frames;
  }
  void feed_pointer_position() const;
  void draw_frame(App& app);

  SDL_Window* window_;
  WindowResources resources_;
  GlTexture background_;
  GlTexture cross_;
  bool look_loaded_ = false;
  layout::Rect drag_area_;
  std::vector<layout::Rect> drag_exclusions_;
  std::optional<Clock::time_point> repaint_at_;
  std::optional<ImVec2> pointer_;
  bool press_pending_ = false;  // a key or button went down since the last frame
  std::shared_ptr<CrossThreadWake> wake_;
};

void LauncherWindow::load_fonts() {
  const std::span<const unsigned char> font = assets::body_font_ttf();
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the executable
  // ImGui takes a mutable pointer but only reads the font data.
  void* data = const_cast<unsigned char*>(font.data());
  const int size = static_cast<int>(font.size());
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // The first font added is the default one, used for every text without its own.
  resources_.body_font = atlas.AddFontFromMemoryTTF(data, size, layout::body_font_size, &config);
  resources_.link_font = atlas.AddFontFromMemoryTTF(data, size, layout::link_font_size, &config);
}

void LauncherWindow::load_textures() {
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

void LauncherWindow::load_look_resources() {
  if (look_loaded_) {
    return;
  }
  look_loaded_ = true;
  load_fonts();
  load_textures();
}

bool LauncherWindow::wait_for_event(SDL_Event& event) const {
  if (!repaint_at_) {
    return SDL_WaitEvent(&event) == 1;
  }
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*repaint_at_ - Clock::now());
  const auto timeout = std::clamp<std::chrono::milliseconds::rep>(remaining.count(), 0, INT32_MAX);
  return SDL_WaitEventTimeout(&event, static_cast<int>(timeout)) == 1;
}

// ImGui 1.86 samples key and button state once per frame, so a press and its
// release handled before the same frame would be lost (a quick tap, or
// synthetic input): the press gets a frame of its own.
bool LauncherWindow::releases_pending_press(const SDL_Event& event) const {
  return press_pending_ && (event.type == SDL_KEYUP || event.type == SDL_MOUSEBUTTONUP);
}

bool LauncherWindow::handle_event(const SDL_Event& event) {
  if (is_wake(event)) {
    request_repaint();
    return false;
  }
  ImGui_ImplSDL2_ProcessEvent(&event);
  if (event.type == SDL_KEYDOWN || event.type == SDL_MOUSEBUTTONDOWN) {
    press_pending_ = true;
  }
  switch (event.type) {
    case SDL_QUIT:
      return true;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        return true;
      }
      if (event.window.event == SDL_WINDOWEVENT_LEAVE) {
        pointer_.reset();
      }
      return false;
    case SDL_MOUSEMOTION:
      pointer_ = ImVec2(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y));
      return false;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      pointer_ = ImVec2(static_cast<float>(event.button.x), static_cast<float>(event.button.y));
      return false;
    default:
      return false;
  }
}

// ImGui 1.86's SDL backend reads the pointer from SDL's global mouse state,
// which is not updated for synthetic pointer moves (xdotool under Xvfb); the
// window's own motion events are always right.
void LauncherWindow::feed_pointer_position() const {
  ImGui::GetIO().MousePos = pointer_.value_or(ImVec2(-FLT_MAX, -FLT_MAX));
}

void LauncherWindow::draw_frame(App& app) {
  press_pending_ = false;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  feed_pointer_position();
  ImGui::NewFrame();
  // Every request is for a frame after this one; the app asks again if it must.
  repaint_at_.reset();
  app.update(*this);
  ImGui::Render();

  int width = 0;
  int height = 0;
  SDL_GL_GetDrawableSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(clear_grey, clear_grey, clear_grey, clear_alpha);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  SDL_GL_SwapWindow(window_);
}

Expected<void, std::string> LauncherWindow::run(App& app) {
  int frames_to_draw = settle_frames;
  for (;;) {
    bool quit = false;
    SDL_Event event;
    if (frames_to_draw == 0 && !repaint_due()) {
      if (wait_for_event(event)) {
        quit = handle_event(event);
        frames_to_draw = frames_after(event, frames_to_draw);
      } else if (!repaint_at_) {
        // Only an error ends a wait without a deadline; retrying would spin.
        return unexpected(sdl_failure("waiting for window events failed"));
      }
    }
    while (!quit && SDL_PollEvent(&event) == 1) {
      if (releases_pending_press(event)) {
        draw_frame(app);
      }
      quit = handle_event(event);
      frames_to_draw = frames_after(event, frames_to_draw);
    }
    if (quit) {
      return {};
    }
    if (frames_to_draw > 0 || repaint_due()) {
      draw_frame(app);
      frames_to_draw = std::max(frames_to_draw - 1, 0);
    }
  }
}

// Makes `window` the one prepare_look works on while the app is being created.
class PreparingWindow {
 public:
  explicit PreparingWindow(LauncherWindow* window) { window_being_prepared = window; }
  ~PreparingWindow() { window_being_prepared = nullptr; }
  PreparingWindow(const PreparingWindow&) = delete;
  PreparingWindow& operator=(const PreparingWindow&) = delete;
};

Expected<std::unique_ptr<App>, std::string> create_app_for(LauncherWindow& window, const CreateApp& create_app) {
  PreparingWindow preparing(&window);
  return create_app(window);
}

}  // namespace

void CloseHandle::close() const {
  SDL_Event event{};
  event.type = SDL_QUIT;
  SDL_PushEvent(&event);
}

void prepare_look() {
  if (ImGui::GetCurrentContext() == nullptr) {
    return;
  }
  ImGui::StyleColorsDark();
  ImGui::GetStyle().Colors[ImGuiCol_Text] = ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
  if (window_being_prepared != nullptr) {
    window_being_prepared->load_look_resources();
  }
}

namespace {

// Without a display SDL falls back to drivers that draw nowhere; a launcher
// window nobody can see must fail instead. An explicit SDL_VIDEODRIVER stands.
bool draws_nowhere(const char* driver) {
  const std::string name = driver != nullptr ? driver : "";
  return std::getenv("SDL_VIDEODRIVER") == nullptr && (name == "offscreen" || name == "dummy");
}

}  // namespace

Expected<void, std::string> run_window(const WindowOptions& options, const CreateApp& create_app) {
  SdlLibrary sdl;
  if (!sdl.ok()) {
    return unexpected(sdl_failure("initialising SDL failed"));
  }
  if (const char* driver = SDL_GetCurrentVideoDriver(); draws_nowhere(driver)) {
    return unexpected("no display to open the window on (SDL chose its " + std::string(driver) + " video driver)");
  }
  request_gl_configuration();
  const Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALLOW_HIGHDPI;
  SdlWindowPtr window(SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       options.width, options.height, flags));
  if (!window) {
    return unexpected(sdl_failure("creating the window failed"));
  }
  GlContext gl(window.get());
  if (gl.get() == nullptr) {
    return unexpected(sdl_failure("creating the OpenGL context failed"));
  }
  if (SDL_GL_MakeCurrent(window.get(), gl.get()) != 0) {
    return unexpected(sdl_failure("activating the OpenGL context failed"));
  }
  SDL_GL_SetSwapInterval(1);  // vsync where the driver offers it; no vsync is fine too

  ImGuiSession imgui;
  if (auto ready = imgui.init(window.get(), gl.get()); !ready) {
    return ready;
  }
  LauncherWindow launcher_window(window.get());
  auto app = create_app_for(launcher_window, create_app);
  if (!app) {
    return unexpected(std::move(app).error());
  }
  // The app goes first, then the window's textures, while the GL context lives.
  auto result = launcher_window.run(**app);
  app->reset();
  return result;
}

}  // namespace quillmoor::shell
