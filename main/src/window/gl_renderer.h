#pragma once
// The GUI toolkit's OpenGL renderer for the context the window got: shaders
// from OpenGL 3.0 on, the fixed-function pipeline on 2.1 (the toolkit's
// shader renderer loads its functions for 3.0 and newer only).

namespace quillmoor::shell {

struct GlProfile;

// Once per window, with its context current. False when the renderer cannot
// work with the context.
bool init_gl_renderer(const GlProfile& profile);
void shutdown_gl_renderer();
void gl_renderer_new_frame();
void gl_renderer_draw();
// The font atlas again as a texture, after its fonts changed.
void gl_renderer_reload_fonts();

}  // namespace quillmoor::shell
