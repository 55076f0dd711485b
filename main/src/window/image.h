#pragma once
// PNG decoding (stb_image) and the GL textures the window draws them from.

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "quillmoor/expected.h"

namespace quillmoor::shell {

struct StbImageFree {
  void operator()(unsigned char* pixels) const;
};

// 8-bit RGBA pixels, rows top to bottom.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::unique_ptr<unsigned char, StbImageFree> pixels;
};

Expected<DecodedImage, std::string> decode_png(std::span<const unsigned char> bytes);

// Owns one GL texture name; the GL context must be current when it is destroyed.
class GlTexture {
 public:
  GlTexture() = default;
  explicit GlTexture(unsigned id) : id_(id) {}
  GlTexture(GlTexture&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  GlTexture& operator=(GlTexture&& other) noexcept;
  GlTexture(const GlTexture&) = delete;
  GlTexture& operator=(const GlTexture&) = delete;
  ~GlTexture();

  unsigned id() const { return id_; }

 private:
  unsigned id_ = 0;
};

// Linear filtering, no mipmaps, clamped edges.
GlTexture upload_texture(const DecodedImage& image);

}  // namespace quillmoor::shell
