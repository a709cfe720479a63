// Motion-JPEG frames to packed 8-bit RGB with libjpeg, whose errors come back as values.
#pragma once

#include <span>
#include <string>

#include "platform/error.h"

namespace jpeg {

struct Image {
    int width = 0;
    int height = 0;
    std::string rgb;  // width x height x 3 bytes
};

// A stream without an image gives "no image in the JPEG file"; other failures give
// libjpeg's own message.
error::Result<Image> decode_rgb(std::span<const unsigned char> bytes);

}  // namespace jpeg
