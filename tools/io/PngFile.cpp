// The PNG writer of Render.h, through libpng's simplified interface, which
// reports errors by return value (no longjmp across C++ frames).
#include "Render.h"

#include <png.h>

#include <cstring>

namespace korviz::io {

void WritePng(const Picture& picture, OutputFile& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGB;
  const png_int_32 stride = picture.width * 3;
  png_alloc_size_t size = 0;
  // First the size, then the bytes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgb.data(), stride, nullptr))
    throw Error(ErrorKind::IoFailure, DisplayName(out.Path(), true) + ": PNG: " + image.message);
  std::vector<unsigned char> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.rgb.data(), stride,
                                 nullptr))
    throw Error(ErrorKind::IoFailure, DisplayName(out.Path(), true) + ": PNG: " + image.message);
  png_image_free(&image);
  out.Write(bytes.data(), size);
}

} // namespace korviz::io
