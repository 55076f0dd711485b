#pragma once
// Tells the installer and the uninstaller that a launcher is running, so that
// they wait for it instead of replacing or removing files it is using. On
// Windows a named mutex ("Local\QuillMoorLauncher", the name the installer's
// script asks for) that the process holds until it ends; nothing elsewhere.

namespace quillmoor::shell {

void announce_running_launcher();

}  // namespace quillmoor::shell
