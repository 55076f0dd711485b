// Windows' high-contrast setting as the window reads it; the other systems have none.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/system_colours.h"

namespace quillmoor::shell {
namespace {

#ifdef _WIN32
// Switches the high-contrast setting for this session and back.
class HighContrastSetting {
 public:
  HighContrastSetting() {
    before_.cbSize = sizeof(before_);
    read_ = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(before_), &before_, 0) != FALSE;
  }
  ~HighContrastSetting() {
    if (read_) SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof(before_), &before_, 0);
  }
  bool set(bool on) {
    HIGHCONTRASTW setting{};
    setting.cbSize = sizeof(setting);
    setting.dwFlags = on ? HCF_HIGHCONTRASTON : 0;
    return read_ && SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof(setting), &setting, 0) != FALSE;
  }

 private:
  HIGHCONTRASTW before_{};
  bool read_ = false;
};

TEST(SystemColours, FollowTheHighContrastSetting) {
  HighContrastSetting setting;
  if (!setting.set(true)) GTEST_SKIP() << "this system does not let the setting change";
  const auto colours = high_contrast_colours();
  ASSERT_TRUE(colours);
  EXPECT_EQ(colours->text, (static_cast<std::uint32_t>(GetSysColor(COLOR_WINDOWTEXT)) | 0xFF000000u));
  EXPECT_EQ(colours->background, (static_cast<std::uint32_t>(GetSysColor(COLOR_WINDOW)) | 0xFF000000u));
  ASSERT_TRUE(setting.set(false));
  EXPECT_FALSE(high_contrast_colours());
}
#else
TEST(SystemColours, NoneOnX11) { EXPECT_FALSE(high_contrast_colours()); }
#endif

}  // namespace
}  // namespace quillmoor::shell
