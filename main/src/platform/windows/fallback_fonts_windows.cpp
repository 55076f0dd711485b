// The fonts Windows ships for scripts DejaVu Sans lacks, in its Fonts folder.
#include <windows.h>

#include <array>

#include "platform/fallback_fonts.h"

namespace quillmoor::shell {

std::vector<std::filesystem::path> fallback_font_files(const std::vector<char32_t>& missing) {
  std::vector<std::filesystem::path> files;
  wchar_t windows_folder[MAX_PATH];
  const UINT length = GetWindowsDirectoryW(windows_folder, MAX_PATH);
  if (missing.empty() || length == 0 || length >= MAX_PATH) {
    return files;
  }
  const std::filesystem::path fonts = std::filesystem::path(windows_folder) / L"Fonts";
  // Latin, Cyrillic, Greek, Arabic, Hebrew; Indic; Chinese, Japanese, Korean; Thai; symbols.
  constexpr std::array<const wchar_t*, 8> names{L"segoeui.ttf", L"Nirmala.ttf",  L"msyh.ttc",     L"YuGothM.ttc",
                                                L"malgun.ttf",  L"LeelawUI.ttf", L"seguisym.ttf", L"arialuni.ttf"};
  for (const wchar_t* name : names) {
    std::error_code error;
    if (std::filesystem::is_regular_file(fonts / name, error)) {
      files.push_back(fonts / name);
    }
  }
  return files;
}

}  // namespace quillmoor::shell
