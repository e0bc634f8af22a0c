#include "quarra/Image.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <span>

#include "support/ImageFixtures.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using test::fixtureSample;

// A one-strip TIFF written by libtiff: `samples` bytes a pixel, row after row, and where its strip
// lies in the file.
struct WrittenTiff {
    Bytes data;
    std::size_t stripAt = 0;
    std::size_t stripSize = 0;
};
WrittenTiff writeTiff(std::uint32_t width, std::uint32_t height, std::uint16_t samples,
                      std::uint16_t photometric, std::uint16_t compression,
                      const std::vector<std::uint8_t>& pixels, std::uint16_t extraSample = 0) {
    const std::string path = testing::TempDir() + "/image-" + std::to_string(getpid()) + ".tiff";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_TRUE(tiff);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    if (extraSample)
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extraSample);
    if (compression == COMPRESSION_JPEG)
        TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    EXPECT_GE(TIFFWriteEncodedStrip(tiff, 0, const_cast<std::uint8_t*>(pixels.data()),
                                    tmsize_t(pixels.size())),
              0);
    TIFFClose(tiff);
    WrittenTiff written;
    tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_TRUE(tiff);
    written.stripAt = TIFFGetStrileOffset(tiff, 0);
    written.stripSize = TIFFGetStrileByteCount(tiff, 0);
    TIFFClose(tiff);
    std::ifstream file(path, std::ios::binary);
    written.data.assign(std::istreambuf_iterator<char>(file), {});
    std::filesystem::remove(path);
    return written;
}

void putLittleEndian(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// A grey TIFF of 1 x `height` pixels of value 9 in one-row strips, which all share that one byte:
// a table of `height` strips in a small file.
Bytes manyStripTiff(std::uint32_t height) {
    // The header, the shared pixel (and a byte to align), then the directory and its two tables.
    Bytes out = {'I', 'I', 42, 0, 10, 0, 0, 0, 9, 0};
    auto put16 = [&](std::uint32_t v) { putLittleEndian(out, v, 2); };
    auto put32 = [&](std::uint32_t v) { putLittleEndian(out, v, 4); };
    const std::uint32_t entries = 9;
    const std::uint32_t offsetsAt = 10 + 2 + entries * 12 + 4;
    const std::uint32_t countsAt = offsetsAt + height * 2;
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count,
                     std::uint32_t value) {
        put16(tag);
        put16(type);
        put32(count);
        put32(value);
    };
    put16(entries);
    entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, 1);
    entry(TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, height);
    entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1, 8);
    entry(TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_NONE);
    entry(TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_MINISBLACK);
    entry(TIFFTAG_STRIPOFFSETS, TIFF_SHORT, height, offsetsAt);
    entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, 1);
    entry(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1, 1);
    entry(TIFFTAG_STRIPBYTECOUNTS, TIFF_SHORT, height, countsAt);
    put32(0);
    for (std::uint32_t i = 0; i < height; ++i)
        put16(8);
    for (std::uint32_t i = 0; i < height; ++i)
        put16(1);
    return out;
}

// A TIFF of the layout given, written by libtiff in strips or square tiles, every sample
// `sample(x, y, s)` (8 or 16 bits).
struct TiffLayout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    // The first extra sample's kind, when the file names one.
    std::optional<std::uint16_t> extra;
    bool planar = false;
    // The side of a tile; strips of every row when 0.
    std::uint32_t tile = 0;
    std::uint32_t rowsPerStrip = 0;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    // A palette's red, green and blue values, 2^bits of each.
    std::vector<std::uint16_t> colourMap;
};
Bytes writeTiffOf(const TiffLayout& layout,
                  const std::function<unsigned(std::uint32_t, std::uint32_t, int)>& sample) {
    const std::string path = testing::TempDir() + "/layout-" + std::to_string(getpid()) + ".tiff";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_TRUE(tiff);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, layout.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, layout.format);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
                 layout.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (layout.extra) {
        const int colours = layout.photometric == PHOTOMETRIC_RGB         ? 3
                            : layout.photometric == PHOTOMETRIC_SEPARATED ? 4
                                                                          : 1;
        std::vector<std::uint16_t> kinds(std::size_t(layout.samples - colours),
                                         EXTRASAMPLE_UNSPECIFIED);
        kinds[0] = *layout.extra;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, std::uint16_t(kinds.size()), kinds.data());
    }
    if (!layout.colourMap.empty()) {
        const std::size_t n = layout.colourMap.size() / 3;
        TIFFSetField(tiff, TIFFTAG_COLORMAP, layout.colourMap.data(), layout.colourMap.data() + n,
                     layout.colourMap.data() + 2 * n);
    }
    if (layout.compression == COMPRESSION_JPEG && layout.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const std::uint32_t blockWidth = layout.tile ? layout.tile : layout.width;
    const std::uint32_t blockHeight =
        layout.tile ? layout.tile : (layout.rowsPerStrip ? layout.rowsPerStrip : layout.height);
    if (layout.tile) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, layout.tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, layout.tile);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, blockHeight);
    }
    const int planes = layout.planar ? layout.samples : 1;
    const int perPixel = layout.planar ? 1 : layout.samples;
    const std::size_t bytes = layout.bits / 8;
    for (int plane = 0; plane < planes; ++plane)
        for (std::uint32_t top = 0; top < layout.height; top += blockHeight)
            for (std::uint32_t left = 0; left < layout.width; left += blockWidth) {
                const std::uint32_t rows =
                    layout.tile ? blockHeight : std::min(blockHeight, layout.height - top);
                std::vector<std::uint8_t> block(std::size_t(blockWidth) * rows * perPixel * bytes);
                for (std::uint32_t r = 0; r < rows; ++r)
                    for (std::uint32_t c = 0; c < blockWidth; ++c)
                        for (int s = 0; s < perPixel; ++s) {
                            const std::uint32_t x = left + c, y = top + r;
                            if (x >= layout.width || y >= layout.height)
                                continue;
                            const unsigned value = sample(x, y, layout.planar ? plane : s);
                            const std::size_t at =
                                ((std::size_t(r) * blockWidth + c) * perPixel + s) * bytes;
                            if (bytes == 4) {
                                std::memcpy(&block[at], &value, 4);
                            } else if (bytes == 2) {
                                const auto wide = std::uint16_t(value);
                                std::memcpy(&block[at], &wide, 2);
                            } else {
                                block[at] = std::uint8_t(value);
                            }
                        }
                if (layout.tile) {
                    EXPECT_GE(TIFFWriteTile(tiff, block.data(), left, top, 0, std::uint16_t(plane)),
                              0);
                } else {
                    const std::uint32_t strip = TIFFComputeStrip(tiff, top, std::uint16_t(plane));
                    EXPECT_GE(
                        TIFFWriteEncodedStrip(tiff, strip, block.data(), tmsize_t(block.size())),
                        0);
                }
            }
    TIFFClose(tiff);
    std::ifstream file(path, std::ios::binary);
    Bytes written(std::istreambuf_iterator<char>(file), {});
    std::filesystem::remove(path);
    return written;
}

// A little-endian TIFF of `payload` (from byte 8) and one directory of `entries` after it, sorted
// by tag: a file libtiff would not write.
struct TiffEntry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
};
Bytes tiffOfEntries(const Bytes& payload, std::vector<TiffEntry> entries) {
    Bytes out = {'I', 'I', 42, 0};
    auto put16 = [&](std::uint32_t v) { putLittleEndian(out, v, 2); };
    auto put32 = [&](std::uint32_t v) { putLittleEndian(out, v, 4); };
    const auto directoryAt = std::uint32_t(8 + payload.size() + payload.size() % 2);
    put32(directoryAt);
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(directoryAt);
    std::ranges::sort(entries, {}, &TiffEntry::tag);
    put16(std::uint32_t(entries.size()));
    for (const TiffEntry& e : entries) {
        put16(e.tag);
        put16(e.type);
        put32(e.count);
        put32(e.value);
    }
    put32(0);
    return out;
}

// An 8-bit grey picture of 1 x 1 pixel and `tags` private tags of `blob` bytes, every one over
// the same bytes of the file.
Bytes tiffWithTags(int tags, std::uint32_t blob) {
    Bytes payload(blob + 2, 0);
    payload[0] = 77;
    std::vector<TiffEntry> entries = {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, 1},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, 1},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1, 8},
        {TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_NONE},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_MINISBLACK},
        {TIFFTAG_STRIPOFFSETS, TIFF_LONG, 1, 8},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, 1},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1, 1},
        {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 1, 1},
    };
    for (int i = 0; i < tags; ++i)
        entries.push_back({std::uint16_t(60000 + i), TIFF_UNDEFINED, blob, 10});
    return tiffOfEntries(payload, entries);
}

// An 8 x 8 grey TIFF in strips of one row, pixel (x, y) of value 8 * y + x; its table of strip
// offsets of `offsetsType`, at `offsetsAt` (its own place when 0).
Bytes tiffWithStripTable(std::uint16_t offsetsType, std::uint32_t offsetsAt = 0) {
    Bytes payload;
    for (int i = 0; i < 64; ++i)
        payload.push_back(std::uint8_t(i));
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8)
            payload.push_back(std::uint8_t(v >> shift));
    };
    const std::uint32_t tableAt = 8 + 64;
    for (std::uint32_t i = 0; i < 8; ++i)
        put32(8 + 8 * i);
    for (std::uint32_t i = 0; i < 8; ++i)
        put32(8);
    return tiffOfEntries(
        payload, {
                     {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, 8},
                     {TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, 8},
                     {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 1, 8},
                     {TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_NONE},
                     {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_MINISBLACK},
                     {TIFFTAG_STRIPOFFSETS, offsetsType, 8, offsetsAt ? offsetsAt : tableAt},
                     {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, 1},
                     {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1, 1},
                     {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 8, tableAt + 32},
                 });
}

// A GIF of 4 x 4 pixels of two colours, black and white, whose image data are `codes` of three
// bits each (a code size of 2: clear is 4, the end 5, the first free code 6).
Bytes gifOfCodes(const std::vector<unsigned>& codes) {
    Bytes out = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    out.insert(out.end(), {0x2c, 0, 0, 0, 0, 4, 0, 4, 0, 0, 2});
    Bytes packed;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned code : codes) {
        bits |= code << held;
        held += 3;
        while (held >= 8) {
            packed.push_back(std::uint8_t(bits));
            bits >>= 8;
            held -= 8;
        }
    }
    if (held > 0)
        packed.push_back(std::uint8_t(bits));
    out.push_back(std::uint8_t(packed.size()));
    out.insert(out.end(), packed.begin(), packed.end());
    out.insert(out.end(), {0, 0x3b});
    return out;
}

// Where the first `marker` (0xff and its code) lies in a JPEG after `from`.
std::size_t markerAt(const Bytes& jpeg, std::uint8_t marker, std::size_t from = 2) {
    for (std::size_t i = from; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && jpeg[i + 1] == marker)
            return i;
    ADD_FAILURE() << "no marker " << int(marker);
    return 0;
}

// Each file's header reads, and its pixels are refused as damaged.
void expectHeaderButCorruptPixels(std::span<const std::pair<const char*, Bytes>> cases) {
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Image::readHeader(data));
        ErrorPtr error = Image::decode(data).error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ImageErrorCorrupt);
    }
}

void appendPngOutput(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A 1x1 PNG carrying `count` compressed text chunks that each inflate to almost 8 MB (libpng's cap
// on one chunk), in a file of a few kilobytes each.
Bytes pngWithText(int count) {
    Bytes png;
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(writer);
    auto text = std::make_unique<std::string>(7'900'000, 'q');
    if (setjmp(png_jmpbuf(writer))) {
        ADD_FAILURE() << "libpng could not write the fixture";
        png_destroy_write_struct(&writer, &info);
        return {};
    }
    png_set_write_fn(writer, &png, appendPngOutput, nullptr);
    png_set_IHDR(writer, info, 1, 1, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    char key[] = "Comment";
    png_text entry{};
    entry.compression = PNG_TEXT_COMPRESSION_zTXt;
    entry.key = key;
    entry.text = text->data();
    entry.text_length = text->size();
    png_set_text(writer, info, &entry, 1);
    png_write_info(writer, info);
    png_byte row[4] = {10, 20, 30, 255};
    png_write_row(writer, row);
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    // The chunk once written (length, name, data and check), copied as often as asked.
    std::size_t at = 8;
    while (at + 8 <= png.size() &&
           std::string(png.begin() + at + 4, png.begin() + at + 8) != "zTXt")
        at +=
            12 + (std::size_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
    const std::size_t end =
        at + 12 + (std::size_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
    const Bytes chunk(png.begin() + at, png.begin() + end);
    for (int i = 1; i < count; ++i)
        png.insert(png.begin() + end, chunk.begin(), chunk.end());
    return png;
}

// The most memory this process has held, in KiB: a test that reads it runs in a process of its
// own.
long peakMemory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// An icon of one picture, `picture` as it is.
Bytes iconOf(const Bytes& picture) {
    Bytes icon = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0};
    for (std::uint32_t v : {std::uint32_t(picture.size()), 22u})
        for (int shift = 0; shift < 32; shift += 8)
            icon.push_back(std::uint8_t(v >> shift));
    icon.insert(icon.end(), picture.begin(), picture.end());
    return icon;
}

// A 256 x 256 grey TIFF of `samples` 8-bit samples a pixel (three or more), in Deflate strips of
// `rowsPerStrip` rows, every strip of every plane over the same blob: one plane's strip of zeros.
Bytes tiffOfSharedBlob(std::uint16_t samples, bool planar, std::uint32_t rowsPerStrip) {
    const std::uint32_t side = 256;
    const Bytes zeros(std::size_t(side) * rowsPerStrip * (planar ? 1 : samples), 0);
    Bytes payload(compressBound(uLong(zeros.size())));
    uLongf packed = uLongf(payload.size());
    EXPECT_EQ(compress(payload.data(), &packed, zeros.data(), uLong(zeros.size())), Z_OK);
    payload.resize(packed + packed % 2);
    const auto bitsAt = std::uint32_t(8 + payload.size());
    for (std::uint16_t s = 0; s < samples; ++s)
        putLittleEndian(payload, 8, 2);
    const std::uint32_t strips = (planar ? samples : 1) * ((side - 1) / rowsPerStrip + 1);
    const auto offsetsAt = std::uint32_t(8 + payload.size());
    for (std::uint32_t i = 0; i < strips; ++i)
        putLittleEndian(payload, 8, 4);
    const auto countsAt = std::uint32_t(8 + payload.size());
    for (std::uint32_t i = 0; i < strips; ++i)
        putLittleEndian(payload, std::uint32_t(packed), 4);
    return tiffOfEntries(payload,
                         {
                             {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 1, side},
                             {TIFFTAG_IMAGELENGTH, TIFF_LONG, 1, side},
                             {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, samples, bitsAt},
                             {TIFFTAG_COMPRESSION, TIFF_SHORT, 1, COMPRESSION_ADOBE_DEFLATE},
                             {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, 1, PHOTOMETRIC_MINISBLACK},
                             {TIFFTAG_STRIPOFFSETS, TIFF_LONG, strips, strips == 1 ? 8 : offsetsAt},
                             {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 1, samples},
                             {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1, rowsPerStrip},
                             {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, strips,
                              strips == 1 ? std::uint32_t(packed) : countsAt},
                             {TIFFTAG_PLANARCONFIG, TIFF_SHORT, 1,
                              std::uint32_t(planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG)},
                         });
}

// A PNG of `side` x `side` white pixels of one bit, without its end chunk when `cut`: a picture
// of a few hundred bytes that fails only once every pixel is decoded.
Bytes bilevelPng(std::uint32_t side, bool cut) {
    Bytes png;
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(writer);
    if (setjmp(png_jmpbuf(writer))) {
        ADD_FAILURE() << "libpng could not write the fixture";
        png_destroy_write_struct(&writer, &info);
        return {};
    }
    png_set_write_fn(writer, &png, appendPngOutput, nullptr);
    png_set_IHDR(writer, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    std::vector<png_byte> row((side + 7) / 8, 0xff);
    for (std::uint32_t y = 0; y < side; ++y)
        png_write_row(writer, row.data());
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    if (cut)
        png.resize(png.size() - 12);
    return png;
}

// An icon of the pictures given, in that order.
Bytes iconOfPictures(const std::vector<Bytes>& pictures) {
    Bytes icon = {0, 0, 1, 0};
    putLittleEndian(icon, std::uint32_t(pictures.size()), 2);
    auto at = std::uint32_t(6 + 16 * pictures.size());
    for (const Bytes& picture : pictures) {
        icon.insert(icon.end(), {0, 0, 0, 0, 1, 0, 32, 0});
        putLittleEndian(icon, std::uint32_t(picture.size()), 4);
        putLittleEndian(icon, at, 4);
        at += std::uint32_t(picture.size());
    }
    for (const Bytes& picture : pictures)
        icon.insert(icon.end(), picture.begin(), picture.end());
    return icon;
}

struct DecodeCase {
    const char* name;
    Bytes data;
    ImageFormat format;
    int bitsPerComponent;
    // Largest difference from the fixture's samples a lossy format may show.
    int tolerance;
    bool alpha;
};

TEST(ImageTest, DecodesEachFormatToTheFixturesPixels) {
    const DecodeCase cases[] = {
        {"png rgba", test::makePng(13, 7), ImageFormat::PNG, 8, 0, true},
        {"png 16-bit rgb", test::makePng(13, 7, 16, false), ImageFormat::PNG, 16, 0, false},
        {"jpeg", test::makeJpeg(16, 8), ImageFormat::JPEG, 8, 12, false},
        {"progressive jpeg", test::makeJpeg(16, 8, false, true), ImageFormat::JPEG, 8, 12, false},
        {"cmyk jpeg", test::makeJpeg(16, 8, true), ImageFormat::JPEG, 8, 12, false},
        {"tiff", test::makeTiff(13, 7), ImageFormat::TIFF, 8, 0, false},
        {"packbits tiff", test::makeTiff(13, 7, false, true), ImageFormat::TIFF, 8, 0, false},
        {"bmp", test::makeBmp(13, 7), ImageFormat::BMP, 8, 0, false},
        {"icon", test::makeIco(13, 7), ImageFormat::ICO, 8, 0, true},
        {"cursor", test::makeIcon({{13, 7, false}}, true), ImageFormat::ICO, 8, 0, true},
        {"icon of a png", test::makeIcon({{13, 7, true}}), ImageFormat::ICO, 8, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = Image::readHeader(c.data);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->format, c.format);
        EXPECT_EQ(header->bitsPerComponent, c.bitsPerComponent);

        auto decoded = Image::decode(c.data, 2.0);
        ASSERT_TRUE(decoded) << decoded.error()->localizedDescription();
        ImagePtr image = *decoded;
        EXPECT_EQ(image->pixelWidth(), header->width);
        EXPECT_EQ(image->pixelHeight(), header->height);
        EXPECT_DOUBLE_EQ(image->size().width, header->width / 2.0);
        EXPECT_DOUBLE_EQ(image->size().height, header->height / 2.0);
        EXPECT_EQ(image->bitsPerComponent(), c.bitsPerComponent);
        EXPECT_FALSE(image->isAnimated());
        int worst = 0;
        for (std::uint32_t y = 0; y < image->pixelHeight(); ++y)
            for (std::uint32_t x = 0; x < image->pixelWidth(); ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    int expected = ch < 3 || c.alpha ? fixtureSample(x, y, ch) : 255;
                    int got = image->pixels()[(std::size_t(y) * image->pixelWidth() + x) * 4 + ch];
                    worst = std::max(worst, std::abs(expected - got));
                }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(ImageTest, EveryKindOfBmpDecodesToItsPixels) {
    using enum test::BmpKind;
    const std::pair<const char*, test::BmpKind> kinds[] = {
        {"1-bit palette", Palette1},     {"4-bit palette", Palette4},  {"8-bit palette", Palette8},
        {"run-length 8", RunLength8},    {"run-length 4", RunLength4}, {"5-6-5 masks", Masks565},
        {"masks with alpha", Masks8888}, {"top-down", TopDown24},
    };
    for (const auto& [name, kind] : kinds) {
        SCOPED_TRACE(name);
        // An odd width: rows are padded, and a 4-bit run ends on half a byte.
        const test::EncodedImage bmp = test::makeBmpOf(13, 7, kind);
        auto decoded = Image::decode(bmp.data);
        ASSERT_TRUE(decoded) << decoded.error()->localizedDescription();
        EXPECT_EQ((*decoded)->pixelWidth(), 13u);
        EXPECT_EQ((*decoded)->pixelHeight(), 7u);
        EXPECT_TRUE(std::ranges::equal((*decoded)->pixels(), bmp.pixels));
    }
}

// An icon is shown by its largest picture, a PNG (the usual 256-pixel kind) or a bitmap; its header
// names the picture the decode returns, whatever the directory's one-byte sizes say.
TEST(ImageTest, IconHeaderNamesThePictureItsDecodeReturns) {
    const std::tuple<const char*, std::vector<test::IconPicture>, std::uint32_t> cases[] = {
        {"png after a small bitmap", {{16, 16, false}, {24, 20, true}}, 24},
        {"bitmap after a small png", {{8, 8, true}, {24, 20, false}}, 24},
        {"png above 256 pixels", {{16, 16, false}, {300, 2, true}}, 300},
    };
    for (const auto& [name, pictures, width] : cases) {
        SCOPED_TRACE(name);
        const Bytes icon = test::makeIcon(pictures);
        auto header = Image::readHeader(icon);
        ASSERT_TRUE(header);
        auto decoded = Image::decode(icon);
        ASSERT_TRUE(decoded) << decoded.error()->localizedDescription();
        EXPECT_EQ(header->width, width);
        EXPECT_EQ((*decoded)->pixelWidth(), header->width);
        EXPECT_EQ((*decoded)->pixelHeight(), header->height);
        const auto p = (*decoded)->pixels();
        EXPECT_EQ(p[4 * 1 + 0], fixtureSample(1, 0, 0));
        EXPECT_EQ(p[4 * 1 + 3], fixtureSample(1, 0, 3));
    }
}

// Unassociated alpha comes as stored, straight, and associated alpha multiplied in: the image says
// which.
TEST(ImageTest, TiffWithAlphaComesAsStored) {
    ImagePtr image = Image::decode(test::makeTiff(3, 2, true)).value();
    EXPECT_FALSE(image->isPremultiplied());
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(image->pixels()[(y * 3 + x) * 4 + c], fixtureSample(x, y, c));
}

TEST(ImageTest, XBitmapSetBitsAreDarkOnLight) {
    ImagePtr image = Image::decode(test::makeXbm(9, 3)).value();
    ASSERT_EQ(image->pixelWidth(), 9u);
    ASSERT_EQ(image->pixelHeight(), 3u);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 9; ++x) {
            const std::uint8_t* p = &image->pixels()[(y * 9 + x) * 4];
            EXPECT_EQ(p[0] < 128, (x + y) % 2 == 0) << x << "," << y;
        }
}

// The size that is checked is the one the decoder uses: the last definition of each, whatever the
// name before "_width".
TEST(ImageTest, XBitmapSizeIsTheOneItsDecoderUses) {
    std::string bits = test::asString(test::makeXbm(9, 3));
    bits = bits.substr(bits.find("static"));
    auto decoded = Image::decode(
        test::asBytes("#define big_width_icon_width 9\n#define big_width_icon_height 3\n" + bits));
    ASSERT_TRUE(decoded) << decoded.error()->localizedDescription();
    EXPECT_EQ((*decoded)->pixelWidth(), 9u);

    const Bytes redefined = test::asBytes(
        "#define t_width 1\n#define t_height 1\n#define t_width 12000\n#define t_height 12000\n" +
        bits);
    EXPECT_EQ(Image::readHeader(redefined)->width, 12000u);
    ErrorPtr error = Image::decode(redefined).error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ImageErrorTooLarge);
}

// A strip whose data a codec finds damaged, or that libjpeg warns of, is an error, as for every
// other format: the same file undamaged decodes.
TEST(ImageTest, DamagedTiffStripIsAnError) {
    std::vector<std::uint8_t> rgb;
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 16; ++x)
            for (int c = 0; c < 3; ++c)
                rgb.push_back(fixtureSample(x, y, c));
    const std::pair<const char*, std::uint16_t> codecs[] = {
        {"lzw", COMPRESSION_LZW},
        {"deflate", COMPRESSION_ADOBE_DEFLATE},
        {"packbits", COMPRESSION_PACKBITS},
        {"jpeg", COMPRESSION_JPEG},
    };
    testing::internal::CaptureStderr();
    for (const auto& [name, codec] : codecs) {
        SCOPED_TRACE(name);
        const WrittenTiff tiff = writeTiff(16, 16, 3, PHOTOMETRIC_RGB, codec, rgb);
        ASSERT_TRUE(Image::decode(tiff.data));
        Bytes damaged = tiff.data;
        for (std::size_t i = tiff.stripSize / 3; i < tiff.stripSize * 2 / 3; ++i)
            damaged[tiff.stripAt + i] = std::uint8_t(i * 37 + 11);
        ErrorPtr error = Image::decode(damaged).error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ImageErrorCorrupt);
    }
    testing::internal::GetCapturedStderr();
}

// Each TIFF layout shows what the file holds, whether libtiff's RGBA reader reads it or the
// decoder itself: grey of 16 bits, grey with alpha in tiles that do not fill the right edge, grey
// of 16 bits with alpha, planes of grey with alpha, an extra sample that is not alpha. The image
// is flagged premultiplied exactly when its pixels are.
TEST(ImageTest, EveryTiffLayoutDecodesToItsPixels) {
    using Sample = std::function<unsigned(std::uint32_t, std::uint32_t, int)>;
    // Grey of the fixture's red, alpha of its alpha; RGB and alpha as the fixture's.
    const Sample grey = [](std::uint32_t x, std::uint32_t y, int s) {
        return unsigned(fixtureSample(x, y, s == 0 ? 0 : 3));
    };
    const Sample grey16 = [&](std::uint32_t x, std::uint32_t y, int s) {
        return grey(x, y, s) * 257;
    };
    const Sample rgba = [](std::uint32_t x, std::uint32_t y, int s) {
        return unsigned(fixtureSample(x, y, s));
    };
    const Sample rgba16 = [&](std::uint32_t x, std::uint32_t y, int s) {
        return rgba(x, y, s) * 257;
    };
    // Inks that cover white as far as the fixture's colour, no black, and its alpha.
    const Sample cmyk = [](std::uint32_t x, std::uint32_t y, int s) {
        return s < 3    ? 255u - fixtureSample(x, y, s)
               : s == 3 ? 0u
                        : unsigned(fixtureSample(x, y, 3));
    };
    const Sample cmyk16 = [&](std::uint32_t x, std::uint32_t y, int s) {
        return cmyk(x, y, s) * 257;
    };
    enum Shows { Grey, GreyAlpha, Rgb, RgbAlpha, RgbPremultiplied };
    const std::uint16_t inks = PHOTOMETRIC_SEPARATED;
    const std::uint16_t grey1 = PHOTOMETRIC_MINISBLACK, rgb = PHOTOMETRIC_RGB;
    const std::uint16_t unassociated = EXTRASAMPLE_UNASSALPHA;
    // Strips of every row, or square tiles of `tile` pixels.
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::uint16_t bits, samples, photometric;
        std::optional<std::uint16_t> extra;
        bool planar;
        std::uint32_t tile;
        Sample sample;
        Shows shows;
    };
    const Case cases[] = {
        {"16-bit grey in tiles short of the right edge",
         17,
         3,
         16,
         1,
         grey1,
         {},
         false,
         16,
         grey16,
         Grey},
        {"grey and alpha in tiles short of the right edge", 17, 3, 8, 2, grey1, unassociated, false,
         16, grey, GreyAlpha},
        {"16-bit grey and alpha", 3, 2, 16, 2, grey1, unassociated, false, 0, grey16, GreyAlpha},
        {"planes of grey and unassociated alpha", 3, 2, 8, 2, grey1, unassociated, true, 0, grey,
         GreyAlpha},
        {"rgb and an unspecified extra sample", 3, 2, 8, 4, rgb, EXTRASAMPLE_UNSPECIFIED, false, 0,
         rgba, Rgb},
        {"planes of 16-bit rgb and alpha", 3, 2, 16, 4, rgb, unassociated, true, 0, rgba16,
         RgbAlpha},
        {"rgb and associated alpha in tiles", 17, 3, 8, 4, rgb, EXTRASAMPLE_ASSOCALPHA, false, 16,
         rgba, RgbPremultiplied},
        {"white is zero", 5, 3, 8, 1, PHOTOMETRIC_MINISWHITE, {}, false, 0, grey, Grey},
        {"rgb and a fourth sample the file says nothing of",
         3,
         2,
         8,
         4,
         rgb,
         {},
         false,
         0,
         rgba,
         RgbPremultiplied},
        {"cmyk and alpha", 3, 2, 8, 5, inks, unassociated, false, 0, cmyk, RgbAlpha},
        {"16-bit cmyk", 3, 2, 16, 4, inks, {}, false, 0, cmyk16, Rgb},
        {"planes of 16-bit cmyk and alpha in tiles", 17, 3, 16, 5, inks, unassociated, true, 16,
         cmyk16, RgbAlpha},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffLayout layout;
        layout.width = c.width, layout.height = c.height, layout.bits = c.bits;
        layout.samples = c.samples, layout.photometric = c.photometric, layout.extra = c.extra;
        layout.planar = c.planar, layout.tile = c.tile;
        const Bytes tiff = writeTiffOf(layout, c.sample);
        auto decoded = Image::decode(tiff);
        ASSERT_TRUE(decoded) << decoded.error()->localizedDescription();
        const Image& image = **decoded;
        ASSERT_EQ(image.pixelWidth(), c.width);
        ASSERT_EQ(image.pixelHeight(), c.height);
        EXPECT_EQ(image.isPremultiplied(), c.shows == RgbPremultiplied);
        const bool white = c.photometric == PHOTOMETRIC_MINISWHITE;
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const bool isGrey = c.shows == Grey || c.shows == GreyAlpha;
                const bool hasAlpha =
                    c.shows == GreyAlpha || c.shows == RgbAlpha || c.shows == RgbPremultiplied;
                std::array<int, 4> expected{};
                for (int ch = 0; ch < 3; ++ch) {
                    const int value = fixtureSample(x, y, isGrey ? 0 : ch);
                    expected[std::size_t(ch)] = white ? 255 - value : value;
                }
                expected[3] = hasAlpha ? fixtureSample(x, y, 3) : 255;
                const std::uint8_t* p =
                    &image.pixels()[(std::size_t(y) * image.pixelWidth() + x) * 4];
                EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), expected)
                    << "at " << x << "," << y;
            }
    }
}

// A layout the decoder does not show is refused as such, not as damage: its header reads.
// libtiff's RGBA reader would show signed samples as unsigned ones (-100 as 255).
TEST(ImageTest, TiffLayoutsNotShownAreUnsupported) {
    struct Case {
        const char* name;
        std::uint16_t bits, format;
    };
    const Case cases[] = {
        {"signed 16-bit grey", 16, SAMPLEFORMAT_INT},
        {"signed 8-bit grey", 8, SAMPLEFORMAT_INT},
        {"32-bit floating-point grey", 32, SAMPLEFORMAT_IEEEFP},
        {"32-bit unsigned grey", 32, SAMPLEFORMAT_UINT},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffLayout layout;
        layout.width = 4, layout.height = 1, layout.bits = c.bits, layout.format = c.format;
        const Bytes tiff = writeTiffOf(layout, [](std::uint32_t x, std::uint32_t, int) {
            return unsigned(std::array{-20000, -100, 100, 20000}[x]);
        });
        ASSERT_TRUE(Image::readHeader(tiff));
        ErrorPtr error = Image::decode(tiff).error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ImageErrorUnsupported);
    }
    testing::internal::GetCapturedStderr();
}

// libtiff tells of a colour map of 8-bit values (all black, say) with a warning, and of a last
// JPEG strip coded a whole strip tall: both are pictures as meant.
TEST(ImageTest, TiffWriterQuirksAreReadAsMeant) {
    TiffLayout palette;
    palette.width = 3, palette.height = 2, palette.photometric = PHOTOMETRIC_PALETTE;
    palette.colourMap.assign(3 * 256, 0);
    ImagePtr black = Image::decode(writeTiffOf(palette, [](std::uint32_t x, std::uint32_t, int) {
                         return x;
                     })).value();
    for (std::size_t i = 0; i < black->pixels().size(); ++i)
        EXPECT_EQ(black->pixels()[i], i % 4 == 3 ? 255 : 0);

    // Two strips of 16 rows, then the picture declared 20 rows tall: the last strip's JPEG still
    // holds 16.
    const std::pair<const char*, std::uint16_t> kinds[] = {
        {"ycbcr", PHOTOMETRIC_YCBCR},
        {"grey", PHOTOMETRIC_MINISBLACK},
    };
    for (const auto& [name, photometric] : kinds) {
        SCOPED_TRACE(name);
        TiffLayout jpeg;
        jpeg.width = 16, jpeg.height = 32, jpeg.rowsPerStrip = 16;
        jpeg.photometric = photometric;
        jpeg.samples = photometric == PHOTOMETRIC_YCBCR ? 3 : 1;
        jpeg.compression = COMPRESSION_JPEG;
        const Bytes whole = writeTiffOf(jpeg, [](std::uint32_t x, std::uint32_t y, int s) {
            return unsigned(fixtureSample(x, y, s));
        });
        ImagePtr full = Image::decode(whole).value();
        Bytes shorter = whole;
        // The directory's entry for the picture's height.
        const std::size_t directory = shorter[4] | shorter[5] << 8 | shorter[6] << 16;
        const std::size_t entries = shorter[directory] | shorter[directory + 1] << 8;
        bool found = false;
        for (std::size_t i = 0; i < entries; ++i) {
            const std::size_t at = directory + 2 + i * 12;
            if ((shorter[at] | shorter[at + 1] << 8) == TIFFTAG_IMAGELENGTH) {
                shorter[at + 8] = 20;
                found = true;
            }
        }
        ASSERT_TRUE(found);
        auto decoded = Image::decode(shorter);
        ASSERT_TRUE(decoded) << decoded.error()->localizedDescription();
        ASSERT_EQ((*decoded)->pixelHeight(), 20u);
        EXPECT_TRUE(std::ranges::equal((*decoded)->pixels(),
                                       full->pixels().first(std::size_t(16) * 20 * 4)));
    }
}

// libtiff reads a strip table as the pixels are, and one it cannot read gives every strip the
// offset 0: the picture would be the file's own header. Such a file is refused; its twin with a
// readable table decodes.
TEST(ImageTest, TiffWithAnUnreadableStripTableIsRefused) {
    ImagePtr readable = Image::decode(tiffWithStripTable(TIFF_LONG)).value();
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_EQ(readable->pixels()[i * 4], i);
    const std::pair<const char*, Bytes> cases[] = {
        {"offsets of an undefined type", tiffWithStripTable(TIFF_UNDEFINED)},
        {"offsets past the end of the file", tiffWithStripTable(TIFF_LONG, 4000)},
    };
    expectHeaderButCorruptPixels(cases);
}

// libtiff copies every tag's value when it opens a file, and many tags may name one blob: the
// values a directory declares count against the decoder's work before libtiff reads any, for a
// header too. 64 tags of 16 MiB over one blob are refused at once, in a process whose address
// space could not hold a tenth of them.
TEST(ImageTest, TiffTagsCountAsDecoderWork) {
    const Bytes few = tiffWithTags(4, 1 << 20);
    ImagePtr image = Image::decode(few).value();
    EXPECT_EQ(image->pixels()[0], 77);
    ErrorPtr error = Image::decode(few, 1.0, 256 * 1024).error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ImageErrorTooLarge);
    // The sanitizer's shadow memory needs an unlimited address space: its build stops here.
#if !defined(__SANITIZE_ADDRESS__)
    const Bytes many = tiffWithTags(64, 16 << 20);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::mallopt(M_ARENA_MAX, 1);
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max =
            pages * std::size_t(::sysconf(_SC_PAGESIZE)) + (96u << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        auto header = Image::readHeader(many);
        auto decoded = Image::decode(many);
        const bool refused = !header && header.error()->code() == ImageErrorTooLarge && !decoded &&
                             decoded.error()->code() == ImageErrorTooLarge;
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// libtiff keeps two 64-bit values for every strip: they count against the decoder's work, and a
// header, which reads no table, gives the size of any such file.
TEST(ImageTest, TiffStripTablesCountAsDecoderWork) {
    const std::uint32_t height = 140000;
    const Bytes tiff = manyStripTiff(height);
    auto header = Image::readHeader(tiff);
    ASSERT_TRUE(header) << header.error()->localizedDescription();
    EXPECT_EQ(header->height, height);

    ImagePtr image = Image::decode(tiff).value();
    EXPECT_EQ(image->pixelHeight(), height);
    EXPECT_EQ(image->pixels()[std::size_t(height - 1) * 4], 9);
    // The pixels fit 256 Ki, their tables (2.2 MB) not the work they allow (1 MiB).
    ErrorPtr error = Image::decode(tiff, 1.0, 256 * 1024).error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ImageErrorTooLarge);
}

// Text chunks are skipped, not inflated and kept: a file of a few hundred kilobytes whose text
// would take 190 MB decodes within a few. The peak is the process's, so the decode runs in a
// process of its own, whose peak no other test has raised.
TEST(ImageTest, PngTextChunksTakeNoMemory) {
    test::expectEachPassesInAProcessOfItsOwn({"ImageHost.PngTextChunksTakeNoMemory"},
                                             "QUARRA_IMAGEHOST");
}

TEST(ImageHost, PngTextChunksTakeNoMemory) {
    if (!test::runsAsHost("QUARRA_IMAGEHOST"))
        GTEST_SKIP() << test::hostOnly("ImageTest.PngTextChunksTakeNoMemory");
    const Bytes png = pngWithText(24);
    const std::pair<const char*, Bytes> cases[] = {{"png", png}, {"icon of that png", iconOf(png)}};
    const long before = peakMemory();
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        ImagePtr image = Image::decode(data).value();
        EXPECT_TRUE(
            std::ranges::equal(image->pixels(), std::vector<std::uint8_t>{10, 20, 30, 255}));
    }
    EXPECT_LT(peakMemory() - before, 32 * 1024);
}

// A JPEG is refused when pixel data is missing, not for bytes around complete data.
TEST(ImageTest, JpegDecodesWhenItsPixelDataIsComplete) {
    const Bytes baseline = test::makeJpeg(16, 16);
    const Bytes progressive = test::makeJpeg(16, 16, false, true);
    auto without = [](const Bytes& jpeg, std::size_t tail) {
        return Bytes(jpeg.begin(), jpeg.end() - std::ptrdiff_t(tail));
    };
    Bytes padding = without(baseline, 2);
    padding.insert(padding.end(), {0x00, 0x00, 0xff, 0xff, 0x00, 0xff, 0xd9});
    // Up to the start of the last scan: the coefficients it refines are missing.
    const std::string text = test::asString(progressive);
    const Bytes lastScanMissing(progressive.begin(),
                                progressive.begin() + std::ptrdiff_t(text.rfind("\xff\xda")));
    const std::tuple<const char*, Bytes, const Bytes*> cases[] = {
        {"padding before the end marker", padding, &baseline},
        {"no end marker", without(baseline, 2), &baseline},
        {"progressive without an end marker", without(progressive, 2), &progressive},
        {"cut within its scan", without(baseline, 40), nullptr},
        {"progressive without its last scan", lastScanMissing, nullptr},
    };
    for (const auto& [name, data, same] : cases) {
        SCOPED_TRACE(name);
        auto decoded = Image::decode(data);
        ASSERT_EQ(bool(decoded), same != nullptr);
        if (same) {
            EXPECT_TRUE(
                std::ranges::equal((*decoded)->pixels(), Image::decode(*same).value()->pixels()));
        } else {
            EXPECT_EQ(decoded.error()->code(), ImageErrorCorrupt);
        }
    }
}

// What a damaged scan leaves is refused: bytes it left unread inside the scan (before a restart
// marker), between two scans, or before the end marker, and a code that no Huffman table holds
// (which libjpeg's fast decoder, reading from memory, makes a zero of without a word).
TEST(ImageTest, DamagedJpegScansAreRefused) {
    const Bytes restarts = test::makeJpeg(32, 32, false, false, 1);
    const Bytes progressive = test::makeJpeg(32, 32, false, true);
    const Bytes baseline = test::makeJpeg(64, 64);
    for (const Bytes* whole : {&restarts, &progressive, &baseline})
        ASSERT_TRUE(Image::decode(*whole));
    // More than libjpeg's Huffman decoder reads ahead of the codes it decodes at the end of a
    // scan (some four bytes, never seen again).
    const Bytes stray = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                         0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
    auto inserted = [&](const Bytes& jpeg, std::size_t at) {
        Bytes out = jpeg;
        out.insert(out.begin() + std::ptrdiff_t(at), stray.begin(), stray.end());
        return out;
    };
    const std::size_t firstScan = markerAt(progressive, 0xda);
    // Sixteen bytes of 0xff (each stuffed with a zero) amid the scan: no code is all ones.
    Bytes badCode = baseline;
    const std::size_t scan = markerAt(baseline, 0xda);
    const std::size_t scanData = scan + 2 + (baseline[scan + 2] << 8 | baseline[scan + 3]);
    std::size_t at = scanData + (markerAt(baseline, 0xd9, scanData) - scanData) / 2;
    while (baseline[at - 1] == 0xff)
        ++at;
    for (int i = 0; i < 8; ++i)
        badCode[at + 2 * std::size_t(i)] = 0xff, badCode[at + 2 * std::size_t(i) + 1] = 0x00;
    const std::pair<const char*, Bytes> cases[] = {
        {"bytes left before a restart marker", inserted(restarts, markerAt(restarts, 0xd0))},
        {"bytes left between progressive scans",
         inserted(progressive, markerAt(progressive, 0xda, firstScan + 2))},
        {"bytes left before the end marker", inserted(baseline, markerAt(baseline, 0xd9))},
        {"a code no table holds", badCode},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        ErrorPtr error = Image::decode(data).error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ImageErrorCorrupt);
    }
}

// giflib puts another code in place of one past the next free code of its table, and skips codes
// after a frame's last pixel, and a damaged frame reads as a picture: such codes are refused. The
// code that is the next free one (a string followed by its own first pixel) is how LZW writes a
// run.
TEST(ImageTest, GifCodeBeyondItsTableIsRefused) {
    std::vector<unsigned> codes;
    for (int i = 0; i < 5; ++i)
        codes.insert(codes.end(), {4, 1, 6});
    codes.insert(codes.end(), {4, 1, 5});
    ImagePtr white = Image::decode(gifOfCodes(codes)).value();
    EXPECT_TRUE(std::ranges::all_of(white->pixels(), [](std::uint8_t v) { return v == 255; }));
    std::vector<unsigned> pastTheTable = codes, noStringYet = codes, afterTheLast = codes;
    pastTheTable[2] = 7;
    noStringYet[1] = 6;
    afterTheLast.insert(afterTheLast.end() - 1, 0);
    // A clear code makes no pixel: nothing is past the last one.
    std::vector<unsigned> clearBeforeTheEnd = codes;
    clearBeforeTheEnd.insert(clearBeforeTheEnd.end() - 1, 4);
    EXPECT_TRUE(Image::decode(gifOfCodes(clearBeforeTheEnd)));
    const std::pair<const char*, Bytes> cases[] = {
        {"a code past the next free one", gifOfCodes(pastTheTable)},
        {"a string's code before any string", gifOfCodes(noStringYet)},
        {"a code after the last pixel", gifOfCodes(afterTheLast)},
    };
    expectHeaderButCorruptPixels(cases);
}

// An icon whose best picture fails once its pixels are read (a damaged or cut PNG, a bitmap short
// of its pixels, a picture above the decode's limit) is shown by its next readable picture. Its
// header names the best picture, as its own header is readable.
TEST(ImageTest, IconFallsBackToItsNextReadablePicture) {
    auto entryAt = [](const Bytes& icon, int i) {
        const std::size_t at = 6 + 16 * std::size_t(i);
        return std::pair<std::size_t, std::size_t>(
            icon[at + 12] | icon[at + 13] << 8 | icon[at + 14] << 16,
            icon[at + 8] | icon[at + 9] << 8 | icon[at + 10] << 16);
    };
    auto setSize = [](Bytes& icon, int i, std::size_t size) {
        const std::size_t at = 6 + 16 * std::size_t(i) + 8;
        for (int b = 0; b < 4; ++b)
            icon[at + std::size_t(b)] = std::uint8_t(size >> (8 * b));
    };
    // The best picture last, so that cutting it leaves the other whole.
    const Bytes pngFirst = test::makeIcon({{8, 8, false}, {16, 16, true}});
    const Bytes bitmapFirst = test::makeIcon({{8, 8, true}, {16, 16, false}});
    Bytes badChecksum = pngFirst;
    {
        const auto [at, size] = entryAt(pngFirst, 1);
        const std::string png(pngFirst.begin() + std::ptrdiff_t(at),
                              pngFirst.begin() + std::ptrdiff_t(at + size));
        badChecksum[at + png.find("IEND") - 5] ^= 0x55;
    }
    // The IHDR chunk's check, right after the signature and the chunk's 8 + 13 bytes.
    Bytes badHeader = pngFirst;
    badHeader[entryAt(pngFirst, 1).first + 8 + 8 + 13] ^= 0x55;
    Bytes cutPng = pngFirst;
    {
        const auto [at, size] = entryAt(pngFirst, 1);
        cutPng.resize(at + size / 2);
        setSize(cutPng, 1, size / 2);
    }
    Bytes shortBitmap = bitmapFirst;
    {
        const auto [at, size] = entryAt(bitmapFirst, 1);
        shortBitmap.resize(at + 40 + 100);
        setSize(shortBitmap, 1, 40 + 100);
    }
    // The header's width: the best picture's unless its own header is damaged.
    const std::tuple<const char*, Bytes, std::uint64_t, std::uint32_t> cases[] = {
        {"a png of a bad checksum", badChecksum, ImageMaximumPixelCount, 16},
        {"a png of a damaged header", badHeader, ImageMaximumPixelCount, 8},
        {"a cut png", cutPng, ImageMaximumPixelCount, 16},
        {"a bitmap short of its pixels", shortBitmap, ImageMaximumPixelCount, 16},
        {"a png above the limit", pngFirst, 100, 16},
        {"a bitmap above the limit", bitmapFirst, 100, 16},
    };
    testing::internal::CaptureStderr();
    for (const auto& [name, data, limit, headerWidth] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Image::readHeader(data)->width, headerWidth);
        auto decoded = Image::decode(data, 1.0, limit);
        ASSERT_TRUE(decoded) << decoded.error()->localizedDescription();
        EXPECT_EQ((*decoded)->pixelWidth(), 8u);
        EXPECT_EQ((*decoded)->pixels()[4 * 1], fixtureSample(1, 0, 0));
    }
    // With nothing else to show, the best picture's failure is the answer.
    ErrorPtr error = Image::decode(test::makeIcon({{16, 16, true}}), 1.0, 100).error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ImageErrorTooLarge);
    testing::internal::GetCapturedStderr();
}

// An icon is shown by its best picture that can be read, whatever the others hold.
TEST(ImageTest, IconSkipsPicturesItCannotRead) {
    const Bytes icon = test::makeIcon({{16, 16, false}, {8, 8, false}});
    Bytes pastTheEnd = icon;
    pastTheEnd[6 + 16 + 12] = 0xff, pastTheEnd[6 + 16 + 13] = 0xff;
    Bytes ofAnUnreadKind = icon;
    const std::size_t second = ofAnUnreadKind[6 + 16 + 12] | ofAnUnreadKind[6 + 16 + 13] << 8;
    ofAnUnreadKind[second] = 5;
    Bytes noneReadable = ofAnUnreadKind;
    noneReadable[6 + 12] = 0xff, noneReadable[6 + 13] = 0xff, noneReadable[6 + 14] = 0xff;
    const std::tuple<const char*, Bytes, std::uint32_t> cases[] = {
        {"a picture past the end", pastTheEnd, 16},
        {"a picture of a kind that is not read", ofAnUnreadKind, 16},
        {"no readable picture", noneReadable, 0},
    };
    for (const auto& [name, data, width] : cases) {
        SCOPED_TRACE(name);
        auto header = Image::readHeader(data);
        auto decoded = Image::decode(data);
        ASSERT_EQ(bool(decoded), width != 0);
        ASSERT_EQ(bool(header), width != 0);
        if (width) {
            EXPECT_EQ(header->width, width);
            EXPECT_EQ((*decoded)->pixelWidth(), width);
        }
    }
}

// The unit of the bits is the array's declared type; sizes are C integers; comments may stand
// anywhere.
TEST(ImageTest, XBitmapReadsAsACompilerWould) {
    const std::string bits = "[] = {0x01, 0x80};\n";
    const std::pair<const char*, std::string> readable[] = {
        {"char array named short",
         "#define shortcut_width 16\n#define shortcut_height 1\nstatic char shortcut_bits" + bits},
        {"comment naming short",
         "#define a_width 16\n#define a_height 1\n/* not short */ static char a_bits" + bits},
        {"short array",
         "#define a_width 16\n#define a_height 1\nstatic unsigned short a_bits[] = "
         "{0x8001};\n"},
        {"hex and octal sizes",
         "#define a_width 0x10\n#define a_height 01u\nstatic char a_bits" + bits},
        {"braces and defines in comments",
         "/* { #define a_width 3 */\n#define a_width 16 // {\n#define a_height 1 /* { */\n"
         "static char /* short */ a_bits[] = { /* } */ 0x01, // }\n 0x80 };\n"},
    };
    for (const auto& [name, text] : readable) {
        SCOPED_TRACE(name);
        auto decoded = Image::decode(test::asBytes(text));
        ASSERT_TRUE(decoded) << decoded.error()->localizedDescription();
        ASSERT_EQ((*decoded)->pixelWidth(), 16u);
        const auto p = (*decoded)->pixels();
        for (std::uint32_t x = 0; x < 16; ++x)
            EXPECT_EQ(p[x * 4], x == 0 || x == 15 ? 0 : 255) << x;
    }
    const std::pair<const char*, std::string> refused[] = {
        {"a later size past 32 bits",
         "#define a_width 16\n#define a_height 1\n#define a_width 4294967296\nstatic char a_bits" +
             bits},
        {"a size that is no number",
         "#define a_width 16\n#define a_height one\nstatic char a_bits" + bits},
        {"an octal size with a nine",
         "#define a_width 019\n#define a_height 1\nstatic char a_bits" + bits},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Image::readHeader(test::asBytes(text)));
        ErrorPtr error = Image::decode(test::asBytes(text)).error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ImageErrorCorrupt);
    }
}

TEST(ImageTest, CmykJpegIsMarkedAndConvertedToRgb) {
    ImagePtr image = Image::decode(test::makeJpeg(8, 8, true)).value();
    EXPECT_TRUE(image->isCMYK());
    EXPECT_FALSE(Image::decode(test::makeJpeg(8, 8)).value()->isCMYK());
}

TEST(ImageTest, AnimatedGifKeepsEveryFrame) {
    ImagePtr image = Image::decode(test::makeGif(5, 4, 3), 1.0).value();
    ASSERT_TRUE(image->isAnimated());
    ASSERT_EQ(image->frames().size(), 3u);
    for (int f = 0; f < 3; ++f) {
        auto colour = test::gifFrameColour(f);
        const auto& p = image->frames()[f]->pixels();
        EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.begin() + 3), colour) << "frame " << f;
        EXPECT_EQ(p[3], 255);
    }
    EXPECT_TRUE(std::ranges::equal(image->pixels(), image->frames()[0]->pixels()));

    ImagePtr still = Image::decode(test::makeGif(5, 4, 1)).value();
    EXPECT_FALSE(still->isAnimated());
    EXPECT_EQ(still->pixelWidth(), 5u);
}

// Each frame is drawn over what the one before it left: itself, its rectangle cleared, or what
// was there before it.
TEST(ImageTest, AnimatedGifFramesFollowTheirDisposal) {
    const Bytes gif = test::makeGifFrames(4, 4,
                                          {{0, 0, 4, 4, 0, DISPOSE_DO_NOT},
                                           {1, 1, 2, 2, 1, DISPOSE_BACKGROUND},
                                           {0, 0, 1, 1, 2, DISPOSE_PREVIOUS},
                                           {3, 0, 1, 1, 3, DISPOSAL_UNSPECIFIED}});
    ImagePtr image = Image::decode(gif).value();
    ASSERT_EQ(image->frames().size(), 4u);
    auto at = [&](int frame, int x, int y) {
        const auto p = image->frames()[std::size_t(frame)]->pixels();
        const std::uint8_t* q = &p[std::size_t(y * 4 + x) * 4];
        return std::vector<std::uint8_t>(q, q + 4);
    };
    using Pixel = std::vector<std::uint8_t>;
    const Pixel red = {255, 0, 0, 255}, green = {0, 255, 0, 255}, blue = {0, 0, 255, 255},
                yellow = {255, 255, 0, 255}, clear = {0, 0, 0, 0};
    EXPECT_EQ(at(0, 1, 1), red);
    EXPECT_EQ(at(1, 1, 1), green);
    EXPECT_EQ(at(1, 0, 0), red);
    EXPECT_EQ(at(2, 0, 0), blue);
    EXPECT_EQ(at(2, 2, 2), clear);
    // Frame 2 is taken back: frame 3 is drawn over frame 1 with its rectangle cleared.
    EXPECT_EQ(at(3, 0, 0), red);
    EXPECT_EQ(at(3, 1, 1), clear);
    EXPECT_EQ(at(3, 3, 0), yellow);
}

// A few bytes that declare 30000 x 30000 pixels (3.6 GB as RGBA) are refused from the header,
// before any pixel memory is taken.
TEST(ImageTest, HugeDeclaredImageIsRefusedBeforeDecoding) {
    const std::pair<const char*, Bytes> cases[] = {
        {"png", test::makePngHeader(30000, 30000)},
        {"jpeg", test::withDeclaredSize(test::makeJpeg(8, 8), 30000, 30000)},
        {"gif", test::withDeclaredSize(test::makeGif(8, 8), 30000, 30000)},
        {"tiff", test::withDeclaredSize(test::makeTiff(8, 8), 30000, 30000)},
        {"bmp", test::withDeclaredSize(test::makeBmp(8, 8), 30000, 30000)},
        {"icon", test::withDeclaredSize(test::makeIco(8, 8), 30000, 30000)},
        {"x bitmap", test::withDeclaredSize(test::makeXbm(8, 8), 30000, 30000)},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        auto header = Image::readHeader(data);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->width, 30000u);
        ErrorPtr error = Image::decode(data, 1.0).error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), ImageErrorDomain);
        EXPECT_EQ(error->code(), ImageErrorTooLarge);
    }
}

// The limit counts what an animation makes: every frame, the first once more as the image's own
// pixels, and the picture object of each frame, so that many tiny frames cannot pass it.
TEST(ImageTest, AnimationLimitCountsEveryFrameMade) {
    // Frames of 64x64 pixels on a screen of 1x1.
    auto oversized = [](int frames) {
        Bytes gif = test::makeGifFrames(
            64, 64, std::vector<test::GifFrame>(std::size_t(frames), {0, 0, 64, 64, 0, 1}));
        gif[6] = 1, gif[7] = 0, gif[8] = 1, gif[9] = 0;
        return gif;
    };
    const std::tuple<const char*, Bytes, std::uint64_t, bool> cases[] = {
        {"three frames of 100 pixels under 300", test::makeGif(10, 10, 3), 300, false},
        {"three frames of 100 pixels under 1000", test::makeGif(10, 10, 3), 1000, true},
        {"300 frames of one pixel under 1000", test::makeGif(1, 1, 300), 1000, false},
        {"a still of 1000 pixels under 1000", test::makeGif(100, 10, 1), 1000, true},
        {"three frames under no limit", test::makeGif(10, 10, 3),
         std::numeric_limits<std::uint64_t>::max(), true},
        // Every row of a frame is decoded, also where it lies beyond the screen.
        {"a frame of 4096 pixels on a screen of one under 1000", oversized(1), 1000, false},
        {"the same under 8192", oversized(1), 8192, true},
        {"two such frames under 8192", oversized(2), 8192, false},
    };
    for (const auto& [name, gif, limit, decodes] : cases) {
        SCOPED_TRACE(name);
        auto decoded = Image::decode(gif, 1.0, limit);
        EXPECT_EQ(bool(decoded), decodes);
        if (!decoded) {
            EXPECT_EQ(decoded.error()->code(), ImageErrorTooLarge);
        }
    }
}

// What a decoder needs beside the picture (a progressive JPEG's coefficients, a TIFF's strip) is
// held to half the picture's bytes at the limit: the same picture stored otherwise decodes.
TEST(ImageTest, DecoderWorkMemoryStaysWithinItsLimit) {
    const std::uint64_t limit = 1024 * 1024;
    const std::tuple<const char*, Bytes, bool> cases[] = {
        {"baseline jpeg", test::makeJpeg(1024, 1024), true},
        {"progressive jpeg", test::makeJpeg(1024, 1024, false, true), false},
        {"tiff in small strips", test::makeTiff(1024, 1024), true},
        {"tiff in one packed strip", test::makeTiff(1024, 1024, false, true), false},
    };
    for (const auto& [name, data, decodes] : cases) {
        SCOPED_TRACE(name);
        auto decoded = Image::decode(data, 1.0, limit);
        EXPECT_EQ(bool(decoded), decodes);
        if (!decoded) {
            EXPECT_EQ(decoded.error()->code(), ImageErrorTooLarge);
        }
        EXPECT_TRUE(Image::decode(data, 1.0, limit * 4));
        // A limit as high as a caller likes must not wrap around.
        EXPECT_TRUE(Image::decode(data, 1.0, std::numeric_limits<std::uint64_t>::max()));
    }
}

// What a decode makes over every strip, tile, scan and icon picture it tries counts against a
// budget of a few times the picture's own bytes (and 16 MiB): a file whose work would pass
// it is refused with the bound's error, a TIFF at once, as its layout says what it would make.
// Samples never shown are never decoded.
TEST(ImageTest, DecodeWorkStaysWithinTheBudgetOfThePicture) {
    // One Deflate strip of zeros under every strip: 64 MB of interleaved samples to make.
    const std::tuple<const char*, Bytes, bool> tiffs[] = {
        {"500 extra samples in one-row strips over one blob", tiffOfSharedBlob(501, false, 1),
         false},
        {"two extra samples in one-row strips over one blob", tiffOfSharedBlob(3, false, 1), true},
        {"500 extra planes, never shown", tiffOfSharedBlob(501, true, 256), true},
    };
    for (const auto& [name, data, decodes] : tiffs) {
        SCOPED_TRACE(name);
        auto decoded = Image::decode(data);
        ASSERT_EQ(bool(decoded), decodes);
        if (decodes)
            EXPECT_EQ((*decoded)->pixels()[0], 0);
        else
            EXPECT_EQ(decoded.error()->code(), ImageErrorTooLarge);
    }

    // Each repeat of the scans is the whole picture again: 768 KiB of coefficients at 512 x 512.
    const std::tuple<const char*, Bytes, bool> jpegs[] = {
        {"8 repeats of 4 scans", test::makeJpegOfRepeatedScans(512, 512, 8), true},
        {"40 repeats of 4 scans", test::makeJpegOfRepeatedScans(512, 512, 40), false},
        {"75 repeats of 4 scans of a small picture", test::makeJpegOfRepeatedScans(16, 16, 75),
         true},
        {"76 repeats of 4 scans of a small picture: past 300 scans",
         test::makeJpegOfRepeatedScans(16, 16, 76), false},
    };
    auto once = Image::decode(test::makeJpegOfRepeatedScans(512, 512, 1));
    ASSERT_TRUE(once) << once.error()->localizedDescription();
    for (const auto& [name, data, decodes] : jpegs) {
        SCOPED_TRACE(name);
        auto decoded = Image::decode(data);
        ASSERT_EQ(bool(decoded), decodes);
        if (!decodes) {
            EXPECT_EQ(decoded.error()->code(), ImageErrorTooLarge);
        } else if ((*decoded)->pixelWidth() == 512) {
            EXPECT_TRUE(std::ranges::equal((*decoded)->pixels(), (*once)->pixels()));
        }
    }

    // Large pictures that fail once decoded, then one that decodes and a small one: three tries
    // spend the icon's budget (twice the largest and 16 MiB), and the small picture is shown
    // without trying the rest.
    const Bytes failing = bilevelPng(2048, true);
    std::vector<Bytes> pictures(8, bilevelPng(2000, true));
    pictures.insert(pictures.begin(), failing);
    pictures.push_back(bilevelPng(2000, false));
    pictures.push_back(bilevelPng(16, false));
    const Bytes icon = iconOfPictures(pictures);
    EXPECT_EQ(Image::readHeader(icon)->width, 2048u);
    auto shown = Image::decode(icon);
    ASSERT_TRUE(shown) << shown.error()->localizedDescription();
    EXPECT_EQ((*shown)->pixelWidth(), 16u);
    auto second = Image::decode(iconOfPictures({failing, bilevelPng(2048, false)}));
    ASSERT_TRUE(second) << second.error()->localizedDescription();
    EXPECT_EQ((*second)->pixelWidth(), 2048u);
}

TEST(ImageTest, BadDataGivesAnErrorNotACrash) {
    Bytes png = test::makePng(16, 16);
    Bytes jpeg = test::makeJpeg(16, 16);
    Bytes gif = test::makeGif(16, 16, 2);
    Bytes tiff = test::makeTiff(16, 16);
    Bytes bmp = test::makeBmp(16, 16);
    Bytes ico = test::makeIco(16, 16);
    Bytes rle = test::makeBmpOf(16, 16, test::BmpKind::RunLength8).data;
    // Everything up to the pixels: headers and palette.
    Bytes rleHeaders(rle.begin(), rle.begin() + (rle[10] | rle[11] << 8));
    Bytes xbm = test::makeXbm(16, 4);
    // A PNG picture cut short, with a directory that says so.
    Bytes pngIconCut = test::makeIcon({{16, 16, true}});
    pngIconCut.resize(pngIconCut.size() - 20);
    const std::uint32_t cutSize = (pngIconCut[14] | pngIconCut[15] << 8) - 20u;
    pngIconCut[14] = static_cast<std::uint8_t>(cutSize);
    pngIconCut[15] = static_cast<std::uint8_t>(cutSize >> 8);
    const std::tuple<const char*, Bytes, long> cases[] = {
        {"empty", {}, ImageErrorUnknownFormat},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, ImageErrorUnknownFormat},
        {"truncated png", Bytes(png.begin(), png.begin() + png.size() / 2), ImageErrorCorrupt},
        {"truncated jpeg", Bytes(jpeg.begin(), jpeg.begin() + 20), ImageErrorCorrupt},
        {"truncated gif", Bytes(gif.begin(), gif.begin() + gif.size() / 2), ImageErrorCorrupt},
        {"png without pixels", test::makePngHeader(4, 4), ImageErrorCorrupt},
        {"png declaring no pixels", test::makePngHeader(0, 4), ImageErrorCorrupt},
        {"truncated tiff", Bytes(tiff.begin(), tiff.begin() + tiff.size() / 2), ImageErrorCorrupt},
        {"tiff header only", Bytes(tiff.begin(), tiff.begin() + 8), ImageErrorCorrupt},
        {"truncated bmp", Bytes(bmp.begin(), bmp.begin() + bmp.size() / 2), ImageErrorCorrupt},
        {"bmp header only", Bytes(bmp.begin(), bmp.begin() + 20), ImageErrorCorrupt},
        {"truncated icon", Bytes(ico.begin(), ico.begin() + ico.size() / 2), ImageErrorCorrupt},
        {"icon directory only", Bytes(ico.begin(), ico.begin() + 22), ImageErrorCorrupt},
        {"run-length bmp cut before its last row ends", Bytes(rle.begin(), rle.end() - 4),
         ImageErrorCorrupt},
        {"run-length bmp of headers only", rleHeaders, ImageErrorCorrupt},
        {"the same declaring 512x512", test::withDeclaredSize(rleHeaders, 512, 512),
         ImageErrorCorrupt},
        // libjpeg would paint what the data lacks grey.
        {"jpeg declaring more than its data holds",
         test::withDeclaredSize(test::makeJpeg(16, 16), 64, 64), ImageErrorCorrupt},
        {"progressive jpeg declaring more than its data holds",
         test::withDeclaredSize(test::makeJpeg(16, 16, false, true), 64, 64), ImageErrorCorrupt},
        {"icon of a cut png", pngIconCut, ImageErrorCorrupt},
        {"x bitmap without size", test::asBytes("#define x 1\n"), ImageErrorCorrupt},
        {"x bitmap with too few bits", Bytes(xbm.begin(), xbm.end() - 12), ImageErrorCorrupt},
        {"x bitmap without bits", test::asBytes("#define a_width 4\n#define a_height 4\n"),
         ImageErrorCorrupt},
    };
    // The decoders' own complaints never reach the console.
    testing::internal::CaptureStderr();
    for (const auto& [name, data, code] : cases) {
        SCOPED_TRACE(name);
        ErrorPtr error = Image::decode(data, 1.0).error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), code);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ImageTest, PremultipliedCopyScalesColourByAlpha) {
    Image image(1, 2, {200, 100, 50, 128, 10, 20, 30, 255});
    auto copy = image.premultipliedCopy();
    EXPECT_TRUE(copy->isPremultiplied());
    EXPECT_FALSE(image.isPremultiplied());
    EXPECT_TRUE(std::ranges::equal(copy->pixels(),
                                   std::vector<std::uint8_t>{100, 50, 25, 128, 10, 20, 30, 255}));
}

}  // namespace
}  // namespace quarra
