#pragma once
// The window's application object: the launcher view and its per-frame update,
// wired to the process's runtime and to the real drawing.

#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "window/window.h"

namespace quillmoor::shell {

// The app-creation step: sets the look, then builds the view from `settings`.
// Fails with "invalid host url" when the web-site address has no host part.
CreateApp make_create_app(Runtime& runtime, const Settings& settings);

}  // namespace quillmoor::shell
