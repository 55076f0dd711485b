// Which characters the window's fonts are made to carry.

#include <gtest/gtest.h>

#include <vector>

#include "window/glyph_needs.h"

namespace quillmoor::shell {
namespace {

TEST(GlyphNeeds, NotesTheCharactersBeyondLatin1OnceEach) {
  GlyphNeeds needs;
  EXPECT_FALSE(needs.add_text("Downloading 42 %, café")) << "Latin-1 is always there";
  EXPECT_TRUE(needs.add_text("Quill Moor — Failed"));
  EXPECT_EQ(needs.characters(), std::vector<char32_t>{U'—'});
  EXPECT_TRUE(needs.add_text("Ошибка: файл"));
  EXPECT_FALSE(needs.add_text("файл Ошибка"));
  EXPECT_TRUE(needs.add_text("ข"));
  // Beyond 16 bits the toolkit draws nothing; broken UTF-8 is its replacement character.
  EXPECT_FALSE(needs.add_text("\xF0\x9F\x98\x80"));
  EXPECT_TRUE(needs.add_text("\xC3"));
  const auto characters = needs.characters();
  EXPECT_EQ(characters.back(), U'\uFFFD');
  EXPECT_EQ(characters.size(), 1u + 9u + 1u + 1u);  // dash, Ошибкафйл, ข, U+FFFD
}

TEST(GlyphNeeds, RangesJoinNeighboursAndStartWithLatin1) {
  EXPECT_EQ(glyph_ranges({}), (std::vector<unsigned short>{0x20, 0xFF, 0}));
  EXPECT_EQ(glyph_ranges({0x100, 0x430, 0x431, 0x432, 0x436}),
            (std::vector<unsigned short>{0x20, 0x100, 0x430, 0x432, 0x436, 0x436, 0}));
  EXPECT_EQ(glyph_ranges({0xE02, 0xE04}, false), (std::vector<unsigned short>{0xE02, 0xE02, 0xE04, 0xE04, 0}));
}

}  // namespace
}  // namespace quillmoor::shell
