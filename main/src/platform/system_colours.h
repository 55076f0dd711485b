#pragma once
// The colours a player chose for the whole system when they need more
// contrast (Windows' high-contrast themes); one source per platform.

#include <cstdint>
#include <optional>

namespace quillmoor::shell {

// Colours as 0xAABBGGRR, as the GUI toolkit packs them.
struct SystemColours {
  std::uint32_t background = 0;  // a window's background
  std::uint32_t text = 0;        // text on it
  std::uint32_t link = 0;        // a hyperlink
  std::uint32_t highlight = 0;   // a selection's background: the progress fill
};

// Nothing unless a high-contrast theme is on. Windows: SPI_GETHIGHCONTRAST and
// its system colours; other systems offer no such setting to the window.
std::optional<SystemColours> high_contrast_colours();

}  // namespace quillmoor::shell
