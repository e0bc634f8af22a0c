/*
 * Builds image files as byte vectors for decoder tests. PNG, JPEG and GIF go through libpng,
 * libjpeg and giflib; TIFF, BMP, ICO/CUR and XBM are built by writing each header field directly.
 * Pixel values come from fixtureSample(), a pure function of position and channel, so a test can
 * recompute what a decoded image should contain, and makeBmpOf() also returns the expected RGBA
 * pixels beside the file. The hand-built formats share the little-endian writers put16, put32 and
 * set32, while PNG chunks use putBigEndian and crc32. withDeclaredSize() takes these builders'
 * output and rewrites only the size each file declares, recognising the format by its leading
 * bytes.
 */
#include "support/ImageFixtures.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace quarra::test {

// The pattern wraps modulo 256 through the casts. At x = 40, y = 3 the channels are 24, 15 and
// 129, and channel 3 alternates 128 on even columns and 255 on odd ones.
std::uint8_t fixtureSample(std::uint32_t x, std::uint32_t y, int channel) {
    switch (channel) {
        case 0:
            return static_cast<std::uint8_t>(x * 7);
        case 1:
            return static_cast<std::uint8_t>(y * 5);
        case 2:
            return static_cast<std::uint8_t>((x + y) * 3);
        default:
            return static_cast<std::uint8_t>(128 + (x % 2) * 127);
    }
}

namespace {

// libpng write callback: the io pointer is the Bytes that makePng registered, so each block libpng
// emits is appended in order.
void appendPng(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// The fixture's pixels as a JPEG of RGB or (inverted) CMYK samples, with the compressor's
// defaults and what `configure` sets on top of them.
Bytes compressFixture(std::uint32_t width, std::uint32_t height, bool cmyk,
                      const std::function<void(jpeg_compress_struct&)>& configure) {
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows the output buffer itself, setting buffer and size as it writes;
    // the result is copied into Bytes and the buffer released with free() at the end.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = cmyk ? 4 : 3;
    info.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so the colour space must be set before it. configure
    // runs afterwards so that its choices override the defaults.
    jpeg_set_defaults(&info);
    configure(info);
    jpeg_start_compress(&info, TRUE);
    const int channels = info.input_components;
    std::vector<std::uint8_t> row(std::size_t(width) * channels);
    // next_scanline advances by one per jpeg_write_scanlines call, so each row is built for the
    // line the compressor expects next.
    while (info.next_scanline < height) {
        std::uint32_t y = info.next_scanline;
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                // Inverted CMYK with K = 255 (no black) carries the RGB sample as is.
                row[std::size_t(x) * channels + c] = c < 3 ? fixtureSample(x, y, c) : 255;
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian(Bytes& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 24);
    out[at + 1] = static_cast<std::uint8_t>(value >> 16);
    out[at + 2] = static_cast<std::uint8_t>(value >> 8);
    out[at + 3] = static_cast<std::uint8_t>(value);
}

}  // namespace

Bytes makePng(std::uint32_t width, std::uint32_t height, int bitDepth, bool alpha) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp back to this point, where they are turned into an
    // exception.
    if (setjmp(png_jmpbuf(png)))
        throw std::runtime_error("png fixture");
    png_set_write_fn(png, &out, appendPng, nullptr);
    const int channels = alpha ? 4 : 3;
    png_set_IHDR(png, info, width, height, bitDepth,
                 alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Bytes per sample are 1 at 8 bits and 2 at 16 bits. At 16 bits both bytes get the same
    // sample, so 24 is written as 0x1818.
    const int bytes = bitDepth / 8;
    std::vector<std::uint8_t> row(std::size_t(width) * channels * bytes);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                for (int b = 0; b < bytes; ++b)
                    row[(std::size_t(x) * channels + c) * bytes + b] = fixtureSample(x, y, c);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes makeJpeg(std::uint32_t width, std::uint32_t height, bool cmyk, bool progressive,
               int restartRows) {
    return compressFixture(width, height, cmyk, [&](jpeg_compress_struct& info) {
        if (cmyk) {
            jpeg_set_colorspace(&info, JCS_CMYK);
            // The Adobe marker tells decoders that the CMYK samples are stored inverted, which is
            // how compressFixture writes them.
            info.write_Adobe_marker = TRUE;
        }
        jpeg_set_quality(&info, 95, TRUE);
        if (progressive)
            jpeg_simple_progression(&info);
        // 0 leaves out restart markers; a positive value places one after every that many MCU
        // rows.
        info.restart_in_rows = restartRows;
    });
}

Bytes makeJpegOfRepeatedScans(std::uint32_t width, std::uint32_t height, int repeats) {
    // Each entry lists the number of components in the scan, their indices, the spectral start and
    // end, and two approximation bits. The script is one scan of the DC coefficients of all three
    // components, then one AC scan of coefficients 1 to 63 for each component.
    static const jpeg_scan_info scans[] = {
        {3, {0, 1, 2}, 0, 0, 0, 0},
        {1, {0}, 1, 63, 0, 0},
        {1, {1}, 1, 63, 0, 0},
        {1, {2}, 1, 63, 0, 0},
    };
    const Bytes once = compressFixture(width, height, false, [](jpeg_compress_struct& info) {
        jpeg_set_quality(&info, 90, TRUE);
        info.scan_info = scans;
        info.num_scans = 4;
    });
    // Every segment from the first Huffman table before the first scan up to the end marker: the
    // scans and the tables each one uses.
    std::size_t first = 2;
    // Walks the header segments from just after the start marker. Each segment is a two-byte
    // marker followed by a big-endian length that counts itself but not the marker, hence the step
    // of 2 plus the length. The walk stops at the first Huffman table (0xc4) or scan start (0xda).
    while (first + 4 <= once.size() && once[first + 1] != 0xc4 && once[first + 1] != 0xda)
        first += 2 + (std::size_t(once[first + 2]) << 8 | once[first + 3]);
    // Drops the closing end-of-image marker so that the copies can follow.
    const std::size_t end = once.size() - 2;
    Bytes out(once.begin(), once.begin() + std::ptrdiff_t(end));
    // Adds repeats - 1 further copies of the tables and scans, so with repeats 3 the scans appear
    // three times, followed by one end marker. With repeats of 1 or less the stream comes back
    // unchanged.
    for (int i = 1; i < repeats; ++i)
        out.insert(out.end(), once.begin() + std::ptrdiff_t(first),
                   once.begin() + std::ptrdiff_t(end));
    out.insert(out.end(), {0xff, 0xd9});
    return out;
}

std::vector<std::uint8_t> gifFrameColour(int frame) {
    static const std::uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
    // The same four colours, in the same order, form the GIF's global palette, so palette index i
    // shows gifFrameColour(i); frame numbers wrap modulo 4.
    const auto& c = colours[frame % 4];
    return {c[0], c[1], c[2]};
}

namespace {

// giflib output callback: UserData is the Bytes passed to EGifOpen, and returning the full length
// reports every byte as written.
int appendGif(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

}  // namespace

Bytes makeGif(std::uint32_t width, std::uint32_t height, int frames) {
    std::vector<GifFrame> all;
    for (int f = 0; f < frames; ++f)
        all.push_back({0, 0, int(width), int(height), f % 4, DISPOSAL_UNSPECIFIED});
    return makeGifFrames(width, height, all);
}

Bytes makeGifFrames(std::uint32_t width, std::uint32_t height,
                    const std::vector<GifFrame>& frames) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, appendGif, &error);
    GifColorType palette[4];
    for (int i = 0; i < 4; ++i) {
        auto c = gifFrameColour(i);
        palette[i] = GifColorType{c[0], c[1], c[2]};
    }
    ColorMapObject* map = GifMakeMapObject(4, palette);
    // GIF89 is needed for the graphics control extension written before each frame.
    EGifSetGifVersion(gif, true);
    // Sets colour resolution 2 and background index 0. The four-entry map becomes the global
    // palette, which every frame uses because no frame gets a local map.
    if (EGifPutScreenDesc(gif, int(width), int(height), 2, 0, map) == GIF_ERROR)
        throw std::runtime_error("gif fixture");
    for (const GifFrame& frame : frames) {
        // Carries the frame's disposal, no user input, a delay of 10 hundredths of a second and no
        // transparent index.
        GraphicsControlBlock control{frame.disposal, false, 10, NO_TRANSPARENT_COLOR};
        GifByteType ext[4];
        EGifGCBToExtension(&control, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, false, nullptr);
        // Each frame is one solid rectangle: every row repeats its colour index and is written
        // once per row of the frame.
        std::vector<GifPixelType> line(std::size_t(frame.width), GifPixelType(frame.colour));
        for (int y = 0; y < frame.height; ++y)
            EGifPutLine(gif, line.data(), frame.width);
    }
    GifFreeMapObject(map);
    EGifCloseFile(gif, &error);
    return out;
}

Bytes makePngHeader(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Writes one chunk: a big-endian length of the body alone, the four-letter type, the body, and
    // then a CRC over the type and body but not the length.
    auto chunk = [&](const char* type, const Bytes& body) {
        std::size_t at = out.size();
        out.resize(at + 4);
        putBigEndian(out, at, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), body.begin(), body.end());
        std::uint32_t crc = crc32(out.data() + at + 4, body.size() + 4);
        std::size_t end = out.size();
        out.resize(end + 4);
        putBigEndian(out, end, crc);
    };
    // The last three IHDR bytes (compression, filter, interlace) stay zero.
    Bytes ihdr(13, 0);
    putBigEndian(ihdr, 0, width);
    putBigEndian(ihdr, 4, height);
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 6;  // RGBA
    chunk("IHDR", ihdr);
    // The start of a compressed stream: decoders stop at the first data chunk to learn the size.
    chunk("IDAT", Bytes{0x78, 0x9c, 0x01});
    chunk("IEND", {});
    return out;
}

namespace {

// Writes little-endian, as BMP, ICO and 'II' TIFF store integers; put16 keeps only the low 16 bits
// of its value.
void put16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(Bytes& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}
// Overwrites four bytes at `at` in place, for sizes and offsets that are known only after later
// data is written.
void set32(Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A BITMAPINFOHEADER and its pixels, bottom-up, 24 or 32 bits; `rows` is the height field (an
// icon's counts its mask as well).
void appendDib(Bytes& out, std::uint32_t width, std::uint32_t height, std::uint32_t rows,
               int bits) {
    // Rows are padded to a multiple of four bytes: width 5 at 24 bits is 15 bytes, stored as 16.
    const std::uint32_t stride = (width * (bits / 8) + 3) & ~3u;
    put32(out, 40);
    put32(out, width);
    put32(out, rows);
    put16(out, 1);
    put16(out, bits);
    put32(out, 0);  // BI_RGB
    put32(out, stride * height);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    // row-- > 0 visits height - 1 down to 0, so the picture's bottom row is stored first. Samples
    // go in blue, green, red and, at 32 bits, alpha order, and each row is zero-padded to the
    // stride.
    for (std::uint32_t row = height; row-- > 0;) {
        std::size_t start = out.size();
        for (std::uint32_t x = 0; x < width; ++x) {
            out.push_back(fixtureSample(x, row, 2));
            out.push_back(fixtureSample(x, row, 1));
            out.push_back(fixtureSample(x, row, 0));
            if (bits == 32)
                out.push_back(fixtureSample(x, row, 3));
        }
        out.resize(start + stride, 0);
    }
}

}  // namespace

Bytes makeTiff(std::uint32_t width, std::uint32_t height, bool alpha, bool packBits) {
    const std::uint32_t samples = alpha ? 4 : 3;
    Bytes strip;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t c = 0; c < samples; ++c)
                strip.push_back(fixtureSample(x, y, int(c)));
    if (packBits) {
        // Literal runs of up to 128 bytes, each after its length less one.
        Bytes packed;
        // A 300-byte strip becomes spans of 128, 128 and 44 bytes, headed by 127, 127 and 43; no
        // repeat runs are ever used.
        for (std::size_t at = 0; at < strip.size(); at += 128) {
            const std::size_t n = std::min<std::size_t>(128, strip.size() - at);
            packed.push_back(static_cast<std::uint8_t>(n - 1));
            packed.insert(packed.end(), strip.begin() + std::ptrdiff_t(at),
                          strip.begin() + std::ptrdiff_t(at + n));
        }
        strip = std::move(packed);
    }
    const auto pixelBytes = std::uint32_t(strip.size());
    // Header, pixels, then the bits-per-sample values, then the directory.
    Bytes out = {'I', 'I', 42, 0};
    const std::uint32_t pixelsAt = 8;
    const std::uint32_t bitsAt = pixelsAt + pixelBytes;
    const std::uint32_t directoryAt = bitsAt + 8;
    put32(out, directoryAt);
    out.insert(out.end(), strip.begin(), strip.end());
    // Four values of 8 are always written so that the RGBA case fits. With three samples, the
    // entry's count makes readers use only the first three, and the directory still starts 8 bytes
    // on.
    for (std::uint32_t c = 0; c < 4; ++c)
        put16(out, 8);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    // Each entry takes twelve bytes: tag, type (3 for a 16-bit value, 4 for a 32-bit one), count,
    // and the value itself or, when it does not fit in four bytes as with the per-sample bit
    // depths, its offset bitsAt. The entries holding pixelsAt, height and pixelBytes describe a
    // single strip covering the whole image. Tags are in ascending order, and the 338 appended
    // below stays the largest.
    std::vector<Entry> entries = {
        {256, 4, 1, width},
        {257, 4, 1, height},
        {258, 3, samples, bitsAt},
        {259, 3, 1, packBits ? 32773u : 1u},
        {262, 3, 1, 2},
        {273, 4, 1, pixelsAt},
        {277, 3, 1, samples},
        {278, 4, 1, height},
        {279, 4, 1, pixelBytes},
        {284, 3, 1, 1},
    };
    if (alpha)
        entries.push_back({338, 3, 1, 2});  // unassociated alpha
    put16(out, std::uint32_t(entries.size()));
    for (const Entry& e : entries) {
        put16(out, e.tag);
        put16(out, e.type);
        put32(out, e.count);
        // SHORT values sit in the low half of the field, read little-endian.
        put32(out, e.value);
    }
    // A zero next-directory offset ends the chain, so the file holds one image.
    put32(out, 0);
    return out;
}

Bytes makeBmp(std::uint32_t width, std::uint32_t height) {
    Bytes out = {'B', 'M'};
    put32(out, 0);  // the file size, set below
    put32(out, 0);
    // The pixels start after the 14-byte file header and the 40-byte info header.
    put32(out, 54);
    appendDib(out, width, height, height, 24);
    // Offset 2 is the file size field, written once everything has been appended.
    set32(out, 2, std::uint32_t(out.size()));
    return out;
}

namespace {

// A colour for each palette index.
std::array<std::uint8_t, 3> paletteColour(std::uint32_t index) {
    // The components wrap through the casts for large indices; index 3 gives (48, 207, 12).
    return {static_cast<std::uint8_t>(index * 16), static_cast<std::uint8_t>(255 - index * 16),
            static_cast<std::uint8_t>(index * 4)};
}

// A row of palette indices as runs (two or more alike) and literal spans, then end of line.
void appendRunLengthRow(Bytes& out, const std::vector<std::uint32_t>& row, bool four) {
    // Repeats use the encoded form, a count followed by the index. Spans of three or more distinct
    // neighbours use absolute form: 0, the count, then the indices padded to an even byte count,
    // because counts 0 to 2 after a 0 are escapes. For example, [1, 2, 3, 3] at 8 bits gives 01 01
    // 01 02 02 03 00 00: the first two pixels become runs of one because their span is only 2
    // long.
    std::size_t x = 0;
    while (x < row.size()) {
        std::size_t run = 1;
        // Runs stop at 255, the largest count a byte can hold.
        while (x + run < row.size() && run < 255 && row[x + run] == row[x])
            ++run;
        std::size_t literal = 0;
        if (run == 1) {
            // A literal span grows while each pixel differs from the next, ending on the pixel
            // that starts a repeat; it is capped at 254.
            while (x + literal < row.size() && literal < 254 &&
                   (x + literal + 1 >= row.size() || row[x + literal + 1] != row[x + literal]))
                ++literal;
        }
        if (literal >= 3) {
            out.push_back(0);
            out.push_back(static_cast<std::uint8_t>(literal));
            Bytes span;
            for (std::size_t i = 0; i < literal; ++i) {
                // At 4 bits two indices share a byte, with the first in the high nibble.
                if (!four)
                    span.push_back(static_cast<std::uint8_t>(row[x + i]));
                else if (i % 2 == 0)
                    span.push_back(static_cast<std::uint8_t>(row[x + i] << 4));
                else
                    span.back() |= static_cast<std::uint8_t>(row[x + i]);
            }
            if (span.size() % 2)
                span.push_back(0);
            out.insert(out.end(), span.begin(), span.end());
            x += literal;
        } else {
            out.push_back(static_cast<std::uint8_t>(run));
            // At 4 bits both nibbles carry the index, so the decoded run repeats it; index 3 is
            // stored as 0x33.
            out.push_back(static_cast<std::uint8_t>(four ? row[x] << 4 | row[x] : row[x]));
            x += run;
        }
    }
    // 0, 0 ends the line.
    out.push_back(0);
    out.push_back(0);
}

}  // namespace

EncodedImage makeBmpOf(std::uint32_t width, std::uint32_t height, BmpKind kind) {
    const bool runLength = kind == BmpKind::RunLength8 || kind == BmpKind::RunLength4;
    const std::uint32_t bits = kind == BmpKind::Palette1                                  ? 1
                               : kind == BmpKind::Palette4 || kind == BmpKind::RunLength4 ? 4
                               : kind == BmpKind::Palette8 || kind == BmpKind::RunLength8 ? 8
                               : kind == BmpKind::Masks565                                ? 16
                               : kind == BmpKind::Masks8888                               ? 32
                                                                                          : 24;
    // Compression 1 and 2 are the 8-bit and 4-bit run-length codings, 3 means bit-field masks for
    // 16 and 32 bits, and 0 means plain samples.
    const std::uint32_t compression = kind == BmpKind::RunLength8   ? 1
                                      : kind == BmpKind::RunLength4 ? 2
                                      : bits == 16 || bits == 32    ? 3
                                                                    : 0;
    // Only the 32-bit masked kind uses the 108-byte header, which holds the alpha mask; the other
    // kinds use the 40-byte one.
    const std::uint32_t headerSize = kind == BmpKind::Masks8888 ? 108 : 40;
    // A full palette for 1, 4 and 8 bits, that is 2, 16 and 256 entries.
    const std::uint32_t colours = bits <= 8 ? 1u << bits : 0;
    EncodedImage image;
    // The expected decode: RGBA, rows top to bottom, whichever order the file stores them in.
    image.pixels.resize(std::size_t(width) * height * 4);
    // The left half varies by row and the right half by column, modulo the palette size, so
    // run-length rows get both long runs and literal spans. At width 8 and 4 bits, pixel (5, 2)
    // has index 5 and pixel (1, 2) has index 2.
    auto index = [&](std::uint32_t x, std::uint32_t y) {
        return (x < width / 2 ? y : x) % (1u << std::min(bits, 8u));
    };

    Bytes& out = image.data;
    out = {'B', 'M'};
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);  // where the pixels start, set below
    put32(out, headerSize);
    put32(out, width);
    // A negative height, stored in two's complement, marks rows stored top down.
    put32(out, kind == BmpKind::TopDown24 ? std::uint32_t(-std::int32_t(height)) : height);
    put16(out, 1);
    put16(out, bits);
    put32(out, compression);
    put32(out, 0);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, colours);
    put32(out, 0);
    // After the 40-byte header the three masks simply follow it. In the 108-byte header, those
    // three and the alpha mask fill its mask fields, and the rest of that header is zero-filled up
    // to 14 + 108 bytes.
    if (bits == 16) {
        put32(out, 0xf800);
        put32(out, 0x07e0);
        put32(out, 0x001f);
    } else if (bits == 32) {
        put32(out, 0x00ff0000);
        put32(out, 0x0000ff00);
        put32(out, 0x000000ff);
        put32(out, 0xff000000);
        out.resize(14 + headerSize, 0);
    }
    for (std::uint32_t i = 0; i < colours; ++i) {
        auto c = paletteColour(i);
        out.insert(out.end(), {c[2], c[1], c[0], 0});
    }
    // Offset 10 gets the position where the pixels start, now that the header, masks and palette
    // are all written.
    set32(out, 10, std::uint32_t(out.size()));

    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t(y) * width + x) * 4];
            if (bits <= 8) {
                auto c = paletteColour(index(x, y));
                p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
            } else if (bits == 16) {
                // At 16 bits the expected values are 5-6-5 samples scaled back: red 200 keeps 25
                // of 31 steps and decodes to 25 * 255 / 31 = 205.
                p[0] = static_cast<std::uint8_t>((fixtureSample(x, y, 0) >> 3) * 255 / 31);
                p[1] = static_cast<std::uint8_t>((fixtureSample(x, y, 1) >> 2) * 255 / 63);
                p[2] = static_cast<std::uint8_t>((fixtureSample(x, y, 2) >> 3) * 255 / 31);
                p[3] = 255;
            } else {
                // At 24 bits the expected alpha is opaque; at 32 bits it is the fourth sample.
                for (int c = 0; c < 4; ++c)
                    p[c] = c < 3 || bits == 32 ? fixtureSample(x, y, c) : 255;
            }
        }
    // The rows as stored: bottom-up but for the top-down kind.
    for (std::uint32_t stored = 0; stored < height; ++stored) {
        const std::uint32_t y = kind == BmpKind::TopDown24 ? stored : height - 1 - stored;
        if (runLength) {
            std::vector<std::uint32_t> row;
            for (std::uint32_t x = 0; x < width; ++x)
                row.push_back(index(x, y));
            appendRunLengthRow(out, row, bits == 4);
            continue;
        }
        // Rows are rounded up to whole 32-bit words, so width 10 at 1 bit takes 4 bytes.
        Bytes row((std::size_t(width) * bits + 31) / 32 * 4, 0);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t r = fixtureSample(x, y, 0), g = fixtureSample(x, y, 1),
                               b = fixtureSample(x, y, 2), a = fixtureSample(x, y, 3);
            if (bits <= 8) {
                // Palette indices pack from the high bits down; at 4 bits pixel 0 is shifted by 4
                // and pixel 1 by 0.
                row[x * bits / 8] |=
                    static_cast<std::uint8_t>(index(x, y) << (8 - bits - x * bits % 8));
            } else if (bits == 16) {
                // Keeps the top 5, 6 and 5 bits of red, green and blue in the positions the masks
                // above select, stored little-endian.
                const std::uint32_t v = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
                row[x * 2] = static_cast<std::uint8_t>(v);
                row[x * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
            } else {
                const std::size_t at = x * bits / 8;
                row[at] = b, row[at + 1] = g, row[at + 2] = r;
                if (bits == 32)
                    row[at + 3] = a;
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    // 0, 1 ends the bitmap after the last line's end-of-line.
    if (runLength) {
        out.push_back(0);
        out.push_back(1);
    }
    set32(out, 2, std::uint32_t(out.size()));
    return image;
}

Bytes makeIco(std::uint32_t width, std::uint32_t height) {
    // One 32-bit DIB picture, not a PNG.
    return makeIcon({{width, height, false}});
}

Bytes makeIcon(const std::vector<IconPicture>& pictures, bool cursor) {
    Bytes out;
    // Reserved 0, then type 1 for an icon or 2 for a cursor, then the picture count.
    put16(out, 0);
    put16(out, cursor ? 2 : 1);
    put16(out, std::uint32_t(pictures.size()));
    std::vector<Bytes> bodies;
    for (const IconPicture& picture : pictures) {
        Bytes body;
        if (picture.png) {
            body = makePng(picture.width, picture.height);
        } else {
            // The height field counts the colour rows and the mask rows together, hence twice the
            // height.
            appendDib(body, picture.width, picture.height, picture.height * 2, 32);
            // The AND mask, one bit per pixel in rows of whole 32-bit words: all clear, alpha
            // decides.
            body.resize(body.size() + std::size_t((picture.width + 31) / 32 * 4) * picture.height,
                        0);
        }
        bodies.push_back(std::move(body));
    }
    // Picture data starts after the 6-byte header and one 16-byte directory entry per picture,
    // with each body following the previous one.
    std::uint32_t at = 6 + 16 * std::uint32_t(pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // A byte for each side: 0 stands for 256 (and for anything larger).
        out.push_back(static_cast<std::uint8_t>(pictures[i].width >= 256 ? 0 : pictures[i].width));
        out.push_back(
            static_cast<std::uint8_t>(pictures[i].height >= 256 ? 0 : pictures[i].height));
        // Colour count and reserved byte, both 0.
        out.push_back(0);
        out.push_back(0);
        put16(out, 1);  // planes, or a cursor's hot spot
        put16(out, 32);
        put32(out, std::uint32_t(bodies[i].size()));
        put32(out, at);
        at += std::uint32_t(bodies[i].size());
    }
    for (const Bytes& body : bodies)
        out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes makeXbm(std::uint32_t width, std::uint32_t height) {
    std::string text = "#define t_width " + std::to_string(width) + "\n#define t_height " +
                       std::to_string(height) + "\nstatic unsigned char t_bits[] = {\n  ";
    // Each row takes whole bytes of eight pixels each, with bit 0 as the leftmost pixel. At width
    // 8 the rows alternate 0x55 and 0xaa, a checkerboard.
    const std::uint32_t rowBytes = (width + 7) / 8;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t b = 0; b < rowBytes; ++b) {
            unsigned byte = 0;
            for (std::uint32_t bit = 0; bit < 8; ++bit)
                if ((b * 8 + bit + y) % 2 == 0)
                    byte |= 1u << bit;
            char hex[8];
            // Each byte is written as " 0xNN,", whose seven characters and terminator fit the
            // buffer.
            std::snprintf(hex, sizeof hex, " 0x%02x,", byte);
            text += hex;
        }
    // Replaces the trailing comma to close the array.
    text.back() = '}';
    text += ";\n";
    return Bytes(text.begin(), text.end());
}

Bytes withDeclaredSize(Bytes image, std::uint32_t width, std::uint32_t height) {
    // A PNG is replaced by a fresh header-only file at the new size; its pixels are not kept.
    if (image.size() > 8 && image[0] == 0x89)
        return makePngHeader(width, height);
    if (image.size() > 8 && image[0] == 'I' && image[1] == 'I') {
        // The directory's first two entries: width and length.
        std::size_t directory =
            image[4] | image[5] << 8 | image[6] << 16 | std::size_t(image[7]) << 24;
        set32(image, directory + 2 + 8, width);
        set32(image, directory + 2 + 12 + 8, height);
        return image;
    }
    if (image.size() > 26 && image[0] == 'B' && image[1] == 'M') {
        // The width and height fields of the info header that follows the 14-byte file header.
        set32(image, 18, width);
        set32(image, 22, height);
        return image;
    }
    // Offset 22 is the first picture when there is only one, right after the 6-byte header and a
    // single 16-byte entry; the directory's own size bytes stay as they were.
    if (image.size() > 40 && image[0] == 0 && image[2] == 1) {
        // The picture's own header, where the decoder reads its size.
        set32(image, 22 + 4, width);
        // Doubled, as makeIcon writes it, to count the mask rows.
        set32(image, 22 + 8, height * 2);
        return image;
    }
    if (image.size() > 7 && std::memcmp(image.data(), "#define", 7) == 0) {
        std::string text(image.begin(), image.end());
        // Keeps everything from the bits array on and rewrites the two defines before it.
        std::string rest = text.substr(text.find("static"));
        text = "#define t_width " + std::to_string(width) + "\n#define t_height " +
               std::to_string(height) + "\n" + rest;
        return Bytes(text.begin(), text.end());
    }
    if (image.size() > 10 && std::memcmp(image.data(), "GIF", 3) == 0) {
        // The logical screen size, 16-bit little-endian right after the six-byte signature; the
        // frames' own sizes are left unchanged.
        image[6] = static_cast<std::uint8_t>(width);
        image[7] = static_cast<std::uint8_t>(width >> 8);
        image[8] = static_cast<std::uint8_t>(height);
        image[9] = static_cast<std::uint8_t>(height >> 8);
        return image;
    }
    // JPEG: the start-of-frame segment holds height, then width, after its length and precision.
    for (std::size_t i = 2; i + 9 < image.size(); ++i) {
        // 0xc0 and 0xc2 are the baseline and progressive start-of-frame markers; the sizes are cut
        // to 16 bits.
        if (image[i] == 0xff && (image[i + 1] == 0xc0 || image[i + 1] == 0xc2)) {
            image[i + 5] = static_cast<std::uint8_t>(height >> 8);
            image[i + 6] = static_cast<std::uint8_t>(height);
            image[i + 7] = static_cast<std::uint8_t>(width >> 8);
            image[i + 8] = static_cast<std::uint8_t>(width);
            return image;
        }
    }
    // Raised when none of the signatures matches.
    throw std::invalid_argument("withDeclaredSize: unknown image");
}

}  // namespace quarra::test
