// fontconfig's choice of installed fonts for the missing characters.
#include <fontconfig/fontconfig.h>

#include <memory>

#include "platform/fallback_fonts.h"

namespace quillmoor::shell {
namespace {

// A few files are enough: each covers whole scripts.
constexpr std::size_t max_files = 4;

struct PatternDestroy {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct CharSetDestroy {
  void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
struct FontSetDestroy {
  void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

}  // namespace

std::vector<std::filesystem::path> fallback_font_files(const std::vector<char32_t>& missing) {
  std::vector<std::filesystem::path> files;
  if (missing.empty() || FcInit() != FcTrue) {
    return files;
  }
  std::unique_ptr<FcCharSet, CharSetDestroy> wanted(FcCharSetCreate());
  for (const char32_t c : missing) {
    FcCharSetAddChar(wanted.get(), static_cast<FcChar32>(c));
  }
  std::unique_ptr<FcPattern, PatternDestroy> pattern(FcPatternCreate());
  FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultMatch;
  std::unique_ptr<FcFontSet, FontSetDestroy> sorted(FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
  for (int i = 0; sorted && i < sorted->nfont && files.size() < max_files; ++i) {
    FcCharSet* covers = nullptr;
    FcChar8* file = nullptr;
    if (FcPatternGetCharSet(sorted->fonts[i], FC_CHARSET, 0, &covers) != FcResultMatch ||
        FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) != FcResultMatch ||
        FcCharSetIntersectCount(covers, wanted.get()) == 0) {
      continue;
    }
    files.emplace_back(reinterpret_cast<const char*>(file));
  }
  return files;
}

}  // namespace quillmoor::shell
