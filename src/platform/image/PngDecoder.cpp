#include <png.h>

#include <cstring>

#include "platform/image/ImageDecoding.h"

namespace quarra::imaging {

namespace {

struct PngSource {
    Input data;
    std::size_t offset = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->data.size() - source->offset)
        png_error(png, "truncated");
    std::memcpy(out, source->data.data() + source->offset, length);
    source->offset += length;
}

void pngWarning(png_structp, png_const_charp) {}
// Errors become our own error values; libpng's text would only reach stderr.
void pngFailure(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReader() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailure, pngWarning);
        if (png)
            info = png_create_info_struct(png);
    }
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

ErrorPtr readPng(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out) {
    PngReader reader;
    if (!reader.png || !reader.info) {
        return imageError(ImageErrorCorrupt, "The PNG decoder could not start.");
    }
    PngSource source{data};
    // Locals changed after setjmp would be indeterminate after the jump: the buffers live on
    // the heap behind a pointer that never changes.
    auto buffers = std::make_unique<std::pair<PixelBuffer, std::vector<png_bytep>>>();
    auto& pixels = buffers->first;
    auto& rows = buffers->second;
    if (setjmp(png_jmpbuf(reader.png))) {
        return imageError(ImageErrorCorrupt, "The PNG data is corrupt.");
    }
    png_set_read_fn(reader.png, &source, pngRead);
    // Only the header, the palette, transparency and the pixel data make the picture. libpng would
    // inflate and keep every text chunk (each up to its own cap, any number of them): every other
    // chunk is skipped as it is read.
    png_set_keep_unknown_chunks(reader.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(reader.png, reader.info);
    header.width = png_get_image_width(reader.png, reader.info);
    header.height = png_get_image_height(reader.png, reader.info);
    header.bitsPerComponent = png_get_bit_depth(reader.png, reader.info);
    if (!out)
        return nullptr;
    if (ErrorPtr refused = tooLarge(header.width, header.height, maxPixels))
        return refused;

    png_set_expand(reader.png);
    png_set_strip_16(reader.png);
    png_set_gray_to_rgb(reader.png);
    png_set_add_alpha(reader.png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(reader.png);
    png_read_update_info(reader.png, reader.info);
    if (png_get_rowbytes(reader.png, reader.info) != std::size_t(header.width) * 4)
        png_error(reader.png, "unexpected row layout");
    pixels.resize(std::size_t(header.width) * header.height * 4);
    rows.resize(header.height);
    for (std::uint32_t y = 0; y < header.height; ++y)
        rows[y] = pixels.data() + std::size_t(y) * header.width * 4;
    png_read_image(reader.png, rows.data());
    png_read_end(reader.png, nullptr);
    *out = ImageDecoding::made(header, std::move(pixels));
    return nullptr;
}

}  // namespace quarra::imaging
