#include "platform/jpeg.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace jpeg {

namespace {

// libjpeg ends the process on an error unless its error_exit jumps back to us.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void return_to_caller(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->back, 1);
}

// Everything between setjmp and the last libjpeg call lives in plain C storage, so the
// jump skips no destructor.
struct Decoder {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    bool created = false;
    ~Decoder() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

}  // namespace

error::Result<Image> decode_rgb(std::span<const unsigned char> bytes) {
    Decoder decoder;
    Image image;
    // Sized before the jump point; the decoder writes into it.
    unsigned char* rows = nullptr;
    decoder.info.err = jpeg_std_error(&decoder.errors.base);
    decoder.errors.base.error_exit = return_to_caller;
    if (setjmp(decoder.errors.back) != 0) return error::fail(std::string(decoder.errors.message));
    jpeg_create_decompress(&decoder.info);
    decoder.created = true;
    jpeg_mem_src(&decoder.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&decoder.info, FALSE) != JPEG_HEADER_OK)
        return error::fail("no image in the JPEG file");
    decoder.info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&decoder.info);
    image.width = static_cast<int>(decoder.info.output_width);
    image.height = static_cast<int>(decoder.info.output_height);
    image.rgb.assign(static_cast<std::size_t>(image.width) * image.height * 3, '\0');
    rows = reinterpret_cast<unsigned char*>(image.rgb.data());
    while (decoder.info.output_scanline < decoder.info.output_height) {
        JSAMPROW row = rows + static_cast<std::size_t>(decoder.info.output_scanline) * image.width * 3;
        jpeg_read_scanlines(&decoder.info, &row, 1);
    }
    jpeg_finish_decompress(&decoder.info);
    return image;
}

}  // namespace jpeg
