#pragma once
// The window's application object: the launcher view and its per-frame update,
// wired to the process's runtime and to the real drawing.

#include "quillmoor/runtime.h"
#include "quillmoor/settings.h"
#include "quillmoor/update_options.h"
#include "window/window.h"

namespace quillmoor::shell {

// The app-creation step: sets the look, then builds the view from `settings`;
// the view's update runs with `update_options` (a version fetch already under
// way, for one). Fails with "invalid host url" when the web-site address has no
// host part.
CreateApp make_create_app(Runtime& runtime, const Settings& settings, UpdateOptions update_options = {});

}  // namespace quillmoor::shell
