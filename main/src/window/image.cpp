// PNG decoding with stb_image and the upload of the pixels into GL textures.
#include "window/image.h"

#include <GL/gl.h>

// Windows' own <GL/gl.h> stops at OpenGL 1.1.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

#include <climits>

#include "stb_image.h"  // implemented by Debian's libstb

namespace quillmoor::shell {

void StbImageFree::operator()(unsigned char* pixels) const { stbi_image_free(pixels); }

Expected<DecodedImage, std::string> decode_png(std::span<const unsigned char> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return unexpected(std::string("image too large"));
  }
  DecodedImage image;
  int channels = 0;
  image.pixels.reset(stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &image.width, &image.height,
                                           &channels, STBI_rgb_alpha));
  if (!image.pixels) {
    return unexpected(std::string(stbi_failure_reason()));
  }
  return image;
}

GlTexture& GlTexture::operator=(GlTexture&& other) noexcept {
  if (this != &other) {
    // With id_ 3 and other.id_ 7, the inner exchange takes 7 and leaves other 0, the outer one
    // stores 7 here and hands 3 to old, whose destructor deletes that texture.
    GlTexture old(std::exchange(id_, std::exchange(other.id_, 0)));
  }
  return *this;
}

GlTexture::~GlTexture() {
  // 0 marks a default-made or moved-from object, which makes no GL call.
  if (id_ != 0) {
    const GLuint name = id_;
    glDeleteTextures(1, &name);
  }
}

GlTexture upload_texture(const DecodedImage& image) {
  GLuint name = 0;
  glGenTextures(1, &name);
  GlTexture texture(name);
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.get());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return texture;
}

}  // namespace quillmoor::shell
