// libjpeg's header uses size_t and FILE without declaring them.
#include <cstdio>

#include <jpeglib.h>

// The message codes of libjpeg: after jpeglib.h, which they need.
#include <jerror.h>

#include <csetjmp>

#include "platform/image/ImageDecoding.h"

namespace quarra::imaging {

namespace {

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    // The data ended before its end marker.
    bool endMissing = false;
};

void jpegExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
// Trace messages are dropped. A warning means damaged data, which libjpeg would paint over in grey
// and call a picture, unless it is about metadata this decoder has no use for or about bytes around
// complete pixel data: stray bytes between segments, or an end marker that never came (whether a
// scan was cut short is told by its own warning, or for a progressive picture by the coefficients
// its scans left unsent). Arithmetic-coded data ends without a warning of its own, so there a
// missing end stays an error.
void jpegMessage(j_common_ptr info, int level) {
    const int code = info->err->msg_code;
    if (level >= 0 || code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR ||
        code == JWRN_BOGUS_ICC || code == JWRN_EXTRANEOUS_DATA)
        return;
    if (code == JWRN_JPEG_EOF && info->is_decompressor &&
        !reinterpret_cast<j_decompress_ptr>(info)->arith_code) {
        reinterpret_cast<JpegError*>(info->err)->endMissing = true;
        return;
    }
    jpegExit(info);
}

// Whether a progressive picture's scans refined every coefficient of every component to its last
// bit: a file cut between two scans leaves some unsent.
bool everyCoefficientSent(const jpeg_decompress_struct& info) {
    if (!info.progressive_mode)
        return true;
    for (int c = 0; c < info.num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (info.coef_bits[c][k] != 0)
                return false;
    return true;
}

}  // namespace

ErrorPtr readJpeg(Input data, ImageHeader& header, std::uint64_t maxPixels,
                  std::shared_ptr<Image>* out) {
    jpeg_decompress_struct info;
    JpegError jerr;
    info.err = jpeg_std_error(&jerr.manager);
    jerr.manager.error_exit = jpegExit;
    jerr.manager.emit_message = jpegMessage;
    // As for PNG: nothing on the stack changes between setjmp and the jump.
    auto buffer = std::make_unique<PixelBuffer>();
    auto& pixels = *buffer;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&info);
        // Without a backing store, libjpeg refuses what would take more than its limit.
        if (jerr.manager.msg_code == JERR_NO_BACKING_STORE ||
            jerr.manager.msg_code == JERR_OUT_OF_MEMORY)
            return imageError(ImageErrorTooLarge,
                              "The JPEG needs more memory to decode than an image may take.");
        return imageError(ImageErrorCorrupt, "The JPEG data is corrupt.");
    }
    jpeg_create_decompress(&info);
    // A progressive JPEG keeps every coefficient of the picture until its last scan.
    info.mem->max_memory_to_use = static_cast<long>(workLimit(maxPixels));
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    header.width = info.image_width;
    header.height = info.image_height;
    header.bitsPerComponent = info.data_precision;
    header.isCMYK = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    ErrorPtr refused = out ? tooLarge(header.width, header.height, maxPixels) : nullptr;
    if (!out || refused) {
        jpeg_destroy_decompress(&info);
        return refused;
    }
    info.out_color_space = header.isCMYK ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    if (info.output_components != 4)
        jpegExit(reinterpret_cast<j_common_ptr>(&info));
    pixels.resize(std::size_t(header.width) * header.height * 4);
    while (info.output_scanline < info.output_height) {
        JSAMPROW line = pixels.data() + std::size_t(info.output_scanline) * header.width * 4;
        jpeg_read_scanlines(&info, &line, 1);
    }
    if (jerr.endMissing && !everyCoefficientSent(info))
        jpegExit(reinterpret_cast<j_common_ptr>(&info));
    // Adobe writes CMYK inverted; that is what every CMYK JPEG in practice carries.
    if (header.isCMYK) {
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            unsigned k = pixels[i + 3];
            pixels[i] = static_cast<std::uint8_t>(pixels[i] * k / 255);
            pixels[i + 1] = static_cast<std::uint8_t>(pixels[i + 1] * k / 255);
            pixels[i + 2] = static_cast<std::uint8_t>(pixels[i + 2] * k / 255);
            pixels[i + 3] = 0xff;
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    *out = ImageDecoding::made(header, std::move(pixels));
    return nullptr;
}

}  // namespace quarra::imaging
