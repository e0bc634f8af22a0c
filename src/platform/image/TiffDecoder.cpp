#include <tiffio.h>

#include <bit>
#include <cstdarg>
#include <cstring>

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

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

}  // namespace

ErrorPtr readTiff(Input data, ImageHeader& header, std::uint64_t maxPixels,
                  std::shared_ptr<Image>* out) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return imageError(ImageErrorCorrupt, "The TIFF decoder could not start.");
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
    // Tables and strips libtiff reads for itself stay within a decoder's work limit.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(workLimit(maxPixels)));
    TiffSource source{data};
    std::unique_ptr<TIFF, TiffCloser> tiff(
        TIFFClientOpenExt("image", "r", &source, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                          tiffMap, tiffUnmap, options));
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
    // libtiff decodes a whole strip (or tile) at a time, of every plane: one that would not fit the
    // work limit is refused here rather than failing as corrupt once the picture is allocated.
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    const std::uint64_t block =
        TIFFIsTiled(tiff.get()) ? TIFFTileSize64(tiff.get()) : TIFFStripSize64(tiff.get());
    if (block * (planar == PLANARCONFIG_SEPARATE ? samples : 1u) > workLimit(maxPixels)) {
        return imageError(ImageErrorTooLarge,
                          "The TIFF needs more memory to decode than an image may take.");
    }
    PixelBuffer pixels(std::size_t(width) * height * 4);
    // libtiff writes each pixel as one 32-bit value: A, B, G, R from the most significant byte.
    auto* raster = reinterpret_cast<std::uint32_t*>(pixels.data());
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster, ORIENTATION_TOPLEFT, 0))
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
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    *out = ImageDecoding::made(header, std::move(pixels));
    // libtiff hands alpha over multiplied into the colour, whichever way the file stored it.
    if (extraCount > 0 && extra &&
        (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA))
        ImageDecoding::setPremultiplied(**out);
    return nullptr;
}

}  // namespace quarra::imaging
