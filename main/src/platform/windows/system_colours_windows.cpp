// Windows' high-contrast setting and the system colours of its theme.
#include <windows.h>

#include "platform/system_colours.h"

namespace quillmoor::shell {
namespace {

// COLORREF is 0x00BBGGRR; the toolkit wants the same with an opaque alpha.
std::uint32_t opaque(int system_colour) { return static_cast<std::uint32_t>(GetSysColor(system_colour)) | 0xFF000000u; }

}  // namespace

std::optional<SystemColours> high_contrast_colours() {
  HIGHCONTRASTW setting{};
  setting.cbSize = sizeof(setting);
  if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(setting), &setting, 0) ||
      (setting.dwFlags & HCF_HIGHCONTRASTON) == 0) {
    return std::nullopt;
  }
  return SystemColours{opaque(COLOR_WINDOW), opaque(COLOR_WINDOWTEXT), opaque(COLOR_HOTLIGHT), opaque(COLOR_HIGHLIGHT)};
}

}  // namespace quillmoor::shell
