#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "platform/image/ImageDecoding.h"

namespace quarra::imaging {

namespace {

struct TiffSource {
    Input data;
    toff_t offset = 0;
};

tsize_t tiffRead(thandle_t handle, tdata_t out, tsize_t size) {
    auto* source = static_cast<TiffSource*>(handle);
    if (size < 0 || source->offset > source->data.size())
        return 0;
    std::size_t n = std::min<std::size_t>(std::size_t(size), source->data.size() - source->offset);
    std::memcpy(out, source->data.data() + source->offset, n);
    source->offset += n;
    return tsize_t(n);
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) {
    return -1;
}
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<TiffSource*>(handle);
    toff_t base = whence == SEEK_CUR   ? source->offset
                  : whence == SEEK_END ? source->data.size()
                                       : 0;
    source->offset = base + offset;
    return source->offset;
}
int tiffClose(thandle_t) {
    return 0;
}
toff_t tiffSize(thandle_t handle) {
    return static_cast<TiffSource*>(handle)->data.size();
}
// The data stands in for a mapped file, so libtiff reads a strip where it lies rather than into a
// copy of its own. It only ever reads a mapping (a file's is mapped read-only).
int tiffMap(thandle_t handle, tdata_t* base, toff_t* size) {
    const Input data = static_cast<TiffSource*>(handle)->data;
    *base = const_cast<std::uint8_t*>(data.data());
    *size = data.size();
    return 1;
}
void tiffUnmap(thandle_t, tdata_t, toff_t) {}
// Errors become our own error values; libtiff's text would only reach stderr.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// What libtiff said while it read the pixels. A codec only warns of some damage (a PackBits run
// past its row, a strip's LZW end code missing, anything libjpeg finds in a JPEG strip) and paints
// on: a warning there means the picture is not what the file holds.
struct TiffReport {
    bool readingPixels = false;
    bool damaged = false;
};
int tiffWarning(TIFF*, void* report, const char*, const char*, va_list) {
    auto* seen = static_cast<TiffReport*>(report);
    if (seen->readingPixels)
        seen->damaged = true;
    return 1;
}

// Deflate ends its data with a check of what it holds, which libtiff never reaches: it stops once
// a strip is full, and a damaged stream can fill one with anything. Each stream must end, checked,
// within the bytes of its strip (or tile).
bool deflateStreamsEnd(TIFF* tiff, Input data) {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE)
        return true;
    const bool tiled = TIFFIsTiled(tiff);
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const std::uint64_t most = tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    std::array<Bytef, 16384> sink;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = TIFFGetStrileOffset(tiff, i);
        const std::uint64_t size = TIFFGetStrileByteCount(tiff, i);
        // A strip of no bytes is one the writer left out, which libtiff reads as blank.
        if (size == 0)
            continue;
        if (!holds(data, at, size) || size > std::numeric_limits<uInt>::max())
            return false;
        z_stream stream{};
        if (inflateInit(&stream) != Z_OK)
            return false;
        stream.next_in = const_cast<Bytef*>(data.data() + at);
        stream.avail_in = uInt(size);
        int state = Z_OK;
        while (state == Z_OK && stream.total_out <= most) {
            stream.next_out = sink.data();
            stream.avail_out = uInt(sink.size());
            state = inflate(&stream, Z_NO_FLUSH);
        }
        const bool ended = state == Z_STREAM_END && stream.total_out <= most;
        inflateEnd(&stream);
        if (!ended)
            return false;
    }
    return true;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

}  // namespace

ErrorPtr readTiff(Input data, ImageHeader& header, std::uint64_t maxPixels,
                  std::shared_ptr<Image>* out) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return imageError(ImageErrorCorrupt, "The TIFF decoder could not start.");
    TiffReport report;
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &report);
    // Tags libtiff reads for itself stay within a decoder's work limit. The strip and tile tables
    // are read only as the pixels are ("O"), and counted below: a header reads none, so under the
    // work limit of the largest image decoded by default it refuses no file such a decode takes.
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options, tmsize_t(workLimit(out ? maxPixels : ImageMaximumPixelCount)));
    TiffSource source{data};
    std::unique_ptr<TIFF, TiffCloser> tiff(
        TIFFClientOpenExt("image", "rO", &source, tiffRead, tiffWrite, tiffSeek, tiffClose,
                          tiffSize, tiffMap, tiffUnmap, options));
    TIFFOpenOptionsFree(options);
    auto corrupt = [] { return imageError(ImageErrorCorrupt, "The TIFF data is corrupt."); };
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 8;
    if (!tiff || !TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
        return corrupt();
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    header.width = width;
    header.height = height;
    header.bitsPerComponent = bits;
    if (!out)
        return nullptr;
    if (ErrorPtr refused = tooLarge(width, height, maxPixels))
        return refused;
    // libtiff decodes a whole strip (or tile) at a time, of every plane, and keeps the offset and
    // size of every strip (two 64-bit values each): what would not fit the work limit is refused
    // here rather than failing as corrupt once the picture is allocated.
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    const bool tiled = TIFFIsTiled(tiff.get());
    const std::uint64_t block = tiled ? TIFFTileSize64(tiff.get()) : TIFFStripSize64(tiff.get());
    const std::uint64_t tables =
        std::uint64_t(tiled ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get())) * 16;
    if (block * (planar == PLANARCONFIG_SEPARATE ? samples : 1u) + tables > workLimit(maxPixels)) {
        return imageError(ImageErrorTooLarge,
                          "The TIFF needs more memory to decode than an image may take.");
    }
    PixelBuffer pixels(std::size_t(width) * height * 4);
    // libtiff writes each pixel as one 32-bit value: A, B, G, R from the most significant byte.
    auto* raster = reinterpret_cast<std::uint32_t*>(pixels.data());
    report.readingPixels = true;
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster, ORIENTATION_TOPLEFT, 1) ||
        report.damaged || !deflateStreamsEnd(tiff.get(), data))
        return corrupt();
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            std::uint32_t value = raster[i / 4];
            pixels[i] = std::uint8_t(TIFFGetR(value));
            pixels[i + 1] = std::uint8_t(TIFFGetG(value));
            pixels[i + 2] = std::uint8_t(TIFFGetB(value));
            pixels[i + 3] = std::uint8_t(TIFFGetA(value));
        }
    }
    std::uint16_t extraCount = 0, photometric = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    *out = ImageDecoding::made(header, std::move(pixels));
    // Associated alpha comes as stored, multiplied into the colour. Unassociated alpha libtiff
    // multiplies in for RGB, and leaves a grey picture's straight.
    const std::uint16_t alpha = extraCount > 0 && extra ? extra[0] : EXTRASAMPLE_UNSPECIFIED;
    if (alpha == EXTRASAMPLE_ASSOCALPHA ||
        (alpha == EXTRASAMPLE_UNASSALPHA && photometric == PHOTOMETRIC_RGB))
        ImageDecoding::setPremultiplied(**out);
    return nullptr;
}

}  // namespace quarra::imaging
