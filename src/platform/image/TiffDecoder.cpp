#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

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
// What libtiff said while it read the pixels. A codec only warns of some damage (a PackBits run
// past its row, a strip's LZW end code missing, anything libjpeg finds in a JPEG strip) and paints
// on, and a strip table that cannot be read is an error only once a strip is wanted: a warning or
// an error there means the picture is not what the file holds. Two warnings only describe a
// writer's habit that is read as meant: a colour map of 8-bit values (all black, say), and a last
// JPEG strip coded a whole strip tall.
struct TiffReport {
    bool readingPixels = false;
    bool damaged = false;
};
bool toleratedQuirk(const char* format) {
    static constexpr const char* quirks[] = {
        "Assuming 8-bit colormap",
        "JPEG strip size exceeds expected dimensions",
    };
    return format && std::ranges::any_of(quirks, [format](const char* quirk) {
               return std::strncmp(format, quirk, std::strlen(quirk)) == 0;
           });
}
int tiffWarning(TIFF*, void* report, const char*, const char* format, va_list) {
    auto* seen = static_cast<TiffReport*>(report);
    if (seen->readingPixels && !toleratedQuirk(format))
        seen->damaged = true;
    return 1;
}
int tiffError(TIFF*, void* report, const char*, const char*, va_list) {
    auto* seen = static_cast<TiffReport*>(report);
    if (seen->readingPixels)
        seen->damaged = true;
    return 1;
}

// The bytes libtiff copies when it opens a file: the value of every tag of the first directory,
// which it reads whole and keeps, many tags perhaps over one blob of the file. The strip and tile
// tables are left out: they are read as the pixels are, and counted with the decode's own work. A
// value that does not fit in the file libtiff refuses without copying it; while a value is stored
// it is held twice, so the largest counts once more. Zero for a header libtiff does not read.
std::uint64_t declaredTagBytes(Input data) {
    if (data.size() < 8 || data[0] != data[1] || (data[0] != 'I' && data[0] != 'M'))
        return 0;
    const bool little = data[0] == 'I';
    auto get = [&](std::uint64_t at, int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const std::uint64_t byte = data[std::size_t(at) + std::size_t(i)];
            value |= little ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
        }
        return value;
    };
    const std::uint64_t version = get(2, 2);
    const bool big = version == 43;
    if (version != 42 && !(big && data.size() >= 16))
        return 0;
    const std::uint64_t directory = big ? get(8, 8) : get(4, 4);
    const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, fieldBytes = big ? 8 : 4;
    if (!holds(data, directory, std::uint64_t(countBytes)))
        return 0;
    // libtiff reads no directory of more entries.
    const std::uint64_t entries = get(directory, countBytes);
    if (entries > 4096 || !holds(data, directory + countBytes, entries * entryBytes))
        return 0;
    std::uint64_t total = 0, largest = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t at = directory + countBytes + i * entryBytes;
        const auto tag = std::uint32_t(get(at, 2));
        if (tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS ||
            tag == TIFFTAG_TILEOFFSETS || tag == TIFFTAG_TILEBYTECOUNTS)
            continue;
        const auto width = std::uint64_t(TIFFDataWidth(TIFFDataType(get(at + 2, 2))));
        const std::uint64_t count = get(at + 4, fieldBytes);
        if (width == 0 || count > data.size() / width)
            continue;
        const std::uint64_t bytes = count * width;
        if (bytes <= std::uint64_t(fieldBytes))
            continue;
        total += bytes;
        largest = std::max(largest, bytes);
    }
    return total + largest;
}

// Which planes of a file are read: every one of an interleaved file (one plane), and of a file in
// planes only those shown. Samples never shown are never decoded.
struct PlanesRead {
    std::uint16_t planes = 1;
    // Plane by plane, whether it is read.
    std::vector<bool> read;
    bool operator()(std::uint32_t plane) const { return plane < read.size() && read[plane]; }
};

// Deflate ends its data with a check of what it holds, which libtiff never reaches: it stops once
// a strip is full, and a damaged stream can fill one with anything. Each stream read must end,
// checked, within the bytes of its strip (or tile).
bool deflateStreamsEnd(TIFF* tiff, Input data, const PlanesRead& planes) {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE)
        return true;
    const bool tiled = TIFFIsTiled(tiff);
    const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const std::uint32_t perPlane = std::max<std::uint32_t>(count / planes.planes, 1);
    const std::uint64_t most = tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    std::array<Bytef, 16384> sink;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = TIFFGetStrileOffset(tiff, i);
        const std::uint64_t size = TIFFGetStrileByteCount(tiff, i);
        // A strip of no bytes is one the writer left out, which libtiff reads as blank.
        if (size == 0 || !planes(i / perPlane))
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

// A layout the decoder reads strip by strip (or tile by tile) and converts itself: grey of 1 to 16
// bits, RGB and CMYK of 8 or 16, in unsigned samples, interleaved or in planes, with any extra
// samples. libtiff's RGBA reader gets several of these wrong (grey in tiles that do not fill the
// right edge, grey of 16 bits with alpha, planes of grey with alpha, an unspecified extra sample
// taken for alpha, CMYK with alpha, which it shows opaque) or refuses them (CMYK of 16 bits); the
// other layouts (a palette, YCbCr, CIE L*a*b* ...) are left to it.
struct SampleLayout {
    std::uint16_t bits = 8;
    std::uint16_t samples = 1;
    // 1 for grey, 3 for RGB, 4 for CMYK.
    std::uint16_t colours = 1;
    bool whiteIsZero = false;
    bool planar = false;
    // The sample that is alpha (the first extra one), or -1; and whether the colour is multiplied
    // by it in the file.
    int alpha = -1;
    bool associated = false;
};

// How a file's pixels are read: by the decoder itself, by libtiff's RGBA reader (no layout and no
// error), or not at all (why not).
struct TiffReading {
    std::optional<SampleLayout> own;
    ErrorPtr unsupported;
};

// The colours of a photometric interpretation the decoder converts itself, at the sample size
// given; 0 for one it leaves to libtiff.
std::uint16_t ownColours(TIFF* tiff, std::uint16_t photometric, std::uint16_t bits) {
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 ? 1 : 0;
        case PHOTOMETRIC_RGB:
            return bits == 8 || bits == 16 ? 3 : 0;
        case PHOTOMETRIC_SEPARATED: {
            // Only the four inks of CMYK; other ink sets say nothing of their colours.
            std::uint16_t inks = INKSET_CMYK;
            TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inks);
            return inks == INKSET_CMYK && (bits == 8 || bits == 16) ? 4 : 0;
        }
        default:
            return 0;
    }
}

// Which extra sample, if any, is alpha. Four samples of RGB whose file says nothing of the fourth
// are taken as alpha multiplied in, as libtiff and other readers take them; an extra sample
// declared unspecified is not alpha.
void findAlpha(TIFF* tiff, SampleLayout& layout) {
    if (layout.samples <= layout.colours)
        return;
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra)) {
        if (layout.colours == 3 && layout.samples == 4) {
            layout.alpha = 3;
            layout.associated = true;
        }
        return;
    }
    if (extraCount > 0 && extra &&
        (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA)) {
        layout.alpha = layout.colours;
        layout.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
}

TiffReading tiffReading(TIFF* tiff) {
    std::uint16_t photometric = 0, format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE,
                  planar = PLANARCONFIG_CONTIG;
    SampleLayout layout;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    // libtiff's RGBA reader takes signed samples for unsigned ones and refuses floating point.
    if (format == SAMPLEFORMAT_INT)
        return {std::nullopt, unsupported("TIFF", "signed samples")};
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
        return {std::nullopt, unsupported("TIFF", "samples that are not integers")};
    const bool photometricGiven = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    layout.colours = photometricGiven ? ownColours(tiff, photometric, layout.bits) : 0;
    if (layout.colours == 0 || layout.samples < layout.colours ||
        compression == COMPRESSION_OJPEG) {
        char why[1024] = "";
        if (!TIFFRGBAImageOK(tiff, why))
            return {std::nullopt,
                    unsupported("TIFF", std::to_string(layout.samples) + " samples a pixel of " +
                                            std::to_string(layout.bits) +
                                            " bits, in photometric interpretation " +
                                            std::to_string(photometric))};
        return {};
    }
    layout.whiteIsZero = photometric == PHOTOMETRIC_MINISWHITE;
    layout.planar = planar == PLANARCONFIG_SEPARATE;
    findAlpha(tiff, layout);
    return {layout, nullptr};
}

PlanesRead planesRead(const std::optional<SampleLayout>& layout, std::uint16_t samples,
                      bool planar) {
    PlanesRead planes;
    planes.planes = planar ? std::max<std::uint16_t>(samples, 1) : 1;
    planes.read.assign(planes.planes, true);
    if (layout && planar) {
        for (std::uint16_t plane = 0; plane < planes.planes; ++plane)
            planes.read[plane] = plane < layout->colours || plane == layout->alpha;
    }
    return planes;
}

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b
               ? std::numeric_limits<std::uint64_t>::max()
               : a * b;
}

// The bytes a decode makes of the strips (or tiles) it reads, every one to its full size, and
// once more for a check of Deflate's end.
std::uint64_t decodedBytes(TIFF* tiff, std::uint32_t width, std::uint32_t height,
                           const PlanesRead& planes) {
    const auto planesRead = std::uint64_t(std::ranges::count(planes.read, true));
    std::uint64_t perPlane = 0;
    if (TIFFIsTiled(tiff)) {
        std::uint32_t tileWidth = 0, tileHeight = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
        if (tileWidth == 0 || tileHeight == 0)
            return 0;
        const std::uint64_t tiles = std::uint64_t((width - 1) / tileWidth + 1) *
                                    std::uint64_t((height - 1) / tileHeight + 1);
        perPlane = saturatingProduct(tiles, TIFFTileSize64(tiff));
    } else {
        perPlane = saturatingProduct(TIFFScanlineSize64(tiff), height);
    }
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const bool checked =
        compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
    return saturatingProduct(saturatingProduct(perPlane, planesRead), checked ? 2 : 1);
}

// Sample `index` of a row of `bits`-bit samples (16-bit ones in the machine's order, as libtiff
// hands them over), as 8 bits.
std::uint8_t sampleOf(const std::uint8_t* row, std::size_t index, unsigned bits) {
    switch (bits) {
        case 8:
            return row[index];
        case 16: {
            std::uint16_t value;
            std::memcpy(&value, row + index * 2, 2);
            return std::uint8_t((value * 255u + 32767u) / 65535u);
        }
        default: {
            const std::size_t bit = index * bits;
            const unsigned most = (1u << bits) - 1;
            const unsigned value = (row[bit / 8] >> (8 - bits - bit % 8)) & most;
            return std::uint8_t(value * 255 / most);
        }
    }
}

// Puts decoded rows of a layout of tiffReading's into width x height RGBA pixels, shown the way
// libtiff's RGBA reader shows the file's orientation (mirrored as it says, never turned).
class RowWriter {
  public:
    RowWriter(TIFF* tiff, const SampleLayout& layout, std::uint32_t width, std::uint32_t height,
              std::uint8_t* pixels)
        : layout_(layout),
          width_(width),
          height_(height),
          pixels_(pixels),
          perPixel_(layout.planar ? 1 : layout.samples) {
        std::uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
        mirrored_ = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_RIGHTTOP ||
                    orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_RIGHTBOT;
        upsideDown_ = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_RIGHTBOT ||
                      orientation == ORIENTATION_BOTLEFT || orientation == ORIENTATION_LEFTBOT;
        // Opaque black where the file's samples leave a pixel unwritten.
        for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
            std::memset(pixels + i * 4, 0, 3);
            pixels[i * 4 + 3] = 0xff;
        }
    }

    // Writes the first `count` pixels of a decoded row to the picture's row `y` from column `x`;
    // the row's samples are those of `plane`.
    void write(const std::uint8_t* row, std::uint32_t count, std::uint32_t x, std::uint32_t y,
               std::uint16_t plane) const {
        const std::uint32_t toRow = upsideDown_ ? height_ - 1 - y : y;
        for (std::uint16_t s = 0; s < perPixel_; ++s) {
            const int sample = layout_.planar ? plane : s;
            if (sample >= layout_.colours && sample != layout_.alpha)
                continue;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t column = mirrored_ ? width_ - 1 - (x + i) : x + i;
                put(pixels_ + (std::size_t(toRow) * width_ + column) * 4, sample,
                    sampleOf(row, std::size_t(i) * perPixel_ + s, layout_.bits));
            }
        }
    }

  private:
    // One sample into its pixel. CMYK comes in ink order, so the colour each ink leaves is known
    // when black comes: what the inks cover of white, then what black leaves of that.
    void put(std::uint8_t* to, int sample, std::uint8_t value) const {
        if (sample >= layout_.colours) {
            to[3] = value;
        } else if (layout_.colours == 1) {
            to[0] = to[1] = to[2] = layout_.whiteIsZero ? std::uint8_t(255 - value) : value;
        } else if (layout_.colours == 3 || sample < 3) {
            to[sample] = layout_.colours == 4 ? std::uint8_t(255 - value) : value;
        } else {
            const unsigned left = 255u - value;
            for (int c = 0; c < 3; ++c)
                to[c] = std::uint8_t(left * to[c] / 255);
        }
    }

    const SampleLayout& layout_;
    std::uint32_t width_, height_;
    std::uint8_t* pixels_;
    std::uint16_t perPixel_;
    bool mirrored_ = false, upsideDown_ = false;
};

bool readTiles(TIFF* tiff, const PlanesRead& planes, std::uint32_t width, std::uint32_t height,
               const RowWriter& writer) {
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
    const std::uint64_t size = TIFFTileSize64(tiff), rowBytes = TIFFTileRowSize64(tiff);
    if (tileWidth == 0 || tileHeight == 0 || size == 0 || rowBytes * tileHeight > size)
        return false;
    std::vector<std::uint8_t> tile(size);
    for (std::uint16_t plane = 0; plane < planes.planes; ++plane) {
        if (!planes(plane))
            continue;
        for (std::uint32_t top = 0; top < height; top += std::min(tileHeight, height - top))
            for (std::uint32_t left = 0; left < width; left += std::min(tileWidth, width - left)) {
                const std::uint32_t index = TIFFComputeTile(tiff, left, top, 0, plane);
                if (TIFFReadEncodedTile(tiff, index, tile.data(), tmsize_t(size)) != tmsize_t(size))
                    return false;
                const std::uint32_t across = std::min(tileWidth, width - left);
                const std::uint32_t down = std::min(tileHeight, height - top);
                for (std::uint32_t r = 0; r < down; ++r)
                    writer.write(tile.data() + r * rowBytes, across, left, top + r, plane);
            }
    }
    return true;
}

bool readStrips(TIFF* tiff, const PlanesRead& planes, std::uint32_t width, std::uint32_t height,
                const RowWriter& writer) {
    std::uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, height);
    const std::uint64_t size = TIFFStripSize64(tiff), rowBytes = TIFFScanlineSize64(tiff);
    if (size == 0 || rowBytes * rowsPerStrip > size)
        return false;
    const std::uint32_t stripsPerPlane = (height - 1) / rowsPerStrip + 1;
    std::vector<std::uint8_t> strip(size);
    for (std::uint16_t plane = 0; plane < planes.planes; ++plane) {
        if (!planes(plane))
            continue;
        for (std::uint32_t k = 0; k < stripsPerPlane; ++k) {
            const std::uint32_t top = k * rowsPerStrip;
            const std::uint32_t down = std::min(rowsPerStrip, height - top);
            const tmsize_t expected = tmsize_t(rowBytes * down);
            if (TIFFReadEncodedStrip(tiff, plane * stripsPerPlane + k, strip.data(), expected) !=
                expected)
                return false;
            for (std::uint32_t r = 0; r < down; ++r)
                writer.write(strip.data() + r * rowBytes, width, 0, top + r, plane);
        }
    }
    return true;
}

// Reads a layout of tiffReading's, one strip or tile of one plane at a time. False when a strip
// or tile does not decode whole.
bool readOwnLayout(TIFF* tiff, const SampleLayout& layout, const PlanesRead& planes,
                   std::uint32_t width, std::uint32_t height, std::uint8_t* pixels) {
    const RowWriter writer(tiff, layout, width, height, pixels);
    return TIFFIsTiled(tiff) ? readTiles(tiff, planes, width, height, writer)
                             : readStrips(tiff, planes, width, height, writer);
}

// Whether the offset and size of every strip (or tile) can be read. libtiff reads its tables as
// the pixels are, and one it cannot read gives strips at offset 0: the file's own header.
bool everyStripLocated(TIFF* tiff) {
    const std::uint32_t count =
        TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    for (std::uint32_t i = 0; i < count; ++i) {
        int offsetFailed = 0, sizeFailed = 0;
        TIFFGetStrileOffsetWithErr(tiff, i, &offsetFailed);
        TIFFGetStrileByteCountWithErr(tiff, i, &sizeFailed);
        if (offsetFailed || sizeFailed)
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
    // Tags libtiff reads for itself stay within a decoder's work limit, counted before it copies
    // any. The strip and tile tables are read only as the pixels are ("O"), and counted below: a
    // header reads none, so under the work limit of the largest image decoded by default it
    // refuses no file such a decode takes.
    const std::uint64_t limit = workLimit(out ? maxPixels : ImageMaximumPixelCount);
    const std::uint64_t tagBytes = declaredTagBytes(data);
    auto tooMuchWork = [] {
        return imageError(ImageErrorTooLarge,
                          "The TIFF needs more memory to decode than an image may take.");
    };
    if (tagBytes > limit)
        return tooMuchWork();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return imageError(ImageErrorCorrupt, "The TIFF decoder could not start.");
    TiffReport report;
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &report);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &report);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(limit));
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
    // libtiff decodes a whole strip (or tile) at a time, of every plane, keeps the offset and size
    // of every strip (two 64-bit values each) and the tags it read: what would not fit the work
    // limit is refused here rather than failing as corrupt once the picture is allocated.
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    const bool tiled = TIFFIsTiled(tiff.get());
    const std::uint64_t block = tiled ? TIFFTileSize64(tiff.get()) : TIFFStripSize64(tiff.get());
    const std::uint64_t tables =
        std::uint64_t(tiled ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get())) * 16;
    if (block * (planar == PLANARCONFIG_SEPARATE ? samples : 1u) + tables + tagBytes > limit)
        return tooMuchWork();
    const TiffReading reading = tiffReading(tiff.get());
    if (reading.unsupported)
        return reading.unsupported;
    const PlanesRead planes = planesRead(reading.own, samples, planar == PLANARCONFIG_SEPARATE);
    WorkBudget budget(std::uint64_t(width) * height);
    if (!budget.take(decodedBytes(tiff.get(), width, height, planes)))
        return overWorkBudget("TIFF");
    report.readingPixels = true;
    if (!everyStripLocated(tiff.get()))
        return corrupt();
    PixelBuffer pixels(std::size_t(width) * height * 4);
    bool read = false;
    bool premultiplied = false;
    if (reading.own) {
        read = readOwnLayout(tiff.get(), *reading.own, planes, width, height, pixels.data());
        premultiplied = reading.own->alpha >= 0 && reading.own->associated;
    } else {
        // libtiff writes each pixel as one 32-bit value: A, B, G, R from the most significant
        // byte. No layout left to it has alpha.
        auto* raster = reinterpret_cast<std::uint32_t*>(pixels.data());
        read = TIFFReadRGBAImageOriented(tiff.get(), width, height, raster, ORIENTATION_TOPLEFT, 1);
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; read && i < pixels.size(); i += 4) {
                std::uint32_t value = raster[i / 4];
                pixels[i] = std::uint8_t(TIFFGetR(value));
                pixels[i + 1] = std::uint8_t(TIFFGetG(value));
                pixels[i + 2] = std::uint8_t(TIFFGetB(value));
                pixels[i + 3] = std::uint8_t(TIFFGetA(value));
            }
        }
    }
    if (!read || report.damaged || !deflateStreamsEnd(tiff.get(), data, planes))
        return corrupt();
    *out = ImageDecoding::made(header, std::move(pixels));
    // Alpha comes as stored: multiplied into the colour when the file says it is.
    if (premultiplied)
        ImageDecoding::setPremultiplied(**out);
    return nullptr;
}

}  // namespace quarra::imaging
