#pragma once
// What the image decoders share: the limits every decode keeps, the errors they report, and the one
// door into an Image's internals. Each format's reader lives in a file of its own beside this one.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarra/Image.h"

namespace quarra {

// The decoders' way into Image: they fill its pixel buffer and set what the file says of itself.
struct ImageDecoding {
    using PixelBuffer = Image::PixelBuffer;

    // What one frame of an animation costs besides its pixels: the picture object, the pointer to
    // it and the allocations' bookkeeping.
    static constexpr std::uint64_t frameObjectBytes =
        sizeof(Image) + sizeof(ImagePtr) + sizeof(PixelBuffer) + 64;

    // An image of the header's size over `pixels`, at scale 1 until decode() sets its own.
    static std::shared_ptr<Image> made(const ImageHeader& header, PixelBuffer pixels) {
        return std::shared_ptr<Image>(
            new Image(Image::Decoded{}, header.width, header.height, std::move(pixels), 1.0));
    }
    static void setSource(Image& image, const ImageHeader& header) {
        image.bitsPerComponent_ = header.bitsPerComponent;
        image.isCMYK_ = header.isCMYK;
    }
    static void setFrames(Image& image, std::vector<ImagePtr> frames) {
        image.frames_ = std::move(frames);
    }
    static void setPremultiplied(Image& image) { image.premultiplied_ = true; }
    static void setScale(Image& image, double scale) { image.scale_ = scale; }
    static PixelBuffer& pixelsOf(Image& image) { return image.pixels_; }
};

namespace imaging {

using Input = std::span<const std::uint8_t>;
using PixelBuffer = ImageDecoding::PixelBuffer;

// The bytes of RGBA pixels up to the limit, which a caller may set as high as it likes: held where
// the decoders' signed sizes still take it.
std::uint64_t limitBytes(std::uint64_t maxPixels);

// What a decoder may take for its own work besides the picture it makes (progressive JPEG
// coefficients, a TIFF strip): half the picture's bytes at the limit, and never less than a header
// needs.
std::uint64_t workLimit(std::uint64_t maxPixels);

// What one decode may make in all, over every strip, tile, scan and picture it tries: a few times
// the bytes of the picture it shows as RGBA (eight unless said), and 16 MiB besides (a small
// picture in large tiles, a small icon picture after large ones). It bounds a decode's time as
// limitBytes bounds its memory: a file that would need more is refused, at once where its layout
// says so.
class WorkBudget {
  public:
    explicit WorkBudget(std::uint64_t pixels, unsigned times = 8);
    // Takes `bytes` of work; false, taking none, when they would pass what is left.
    [[nodiscard]] bool take(std::uint64_t bytes);

  private:
    std::uint64_t left_;
};

ErrorPtr imageError(long code, const std::string& description);
// Why a decode stopped at its work budget.
ErrorPtr overWorkBudget(const char* format);
// Why a layout the decoder does not show is refused: the file may well be sound.
ErrorPtr unsupported(const char* format, const std::string& layout);
// Why an image of this size is not decoded; null when it may be.
ErrorPtr tooLarge(std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels);
// Records the size a picture declares. Nothing when its pixels are to be decoded next; otherwise
// the reader's answer: null for a header alone, or why the size is refused.
std::optional<ErrorPtr> declareSize(ImageHeader& header, std::uint32_t width, std::uint32_t height,
                                    std::uint64_t maxPixels, bool decoding);
ErrorPtr truncated(const char* format);
ErrorPtr corruptData(const char* format);
// Whether `count` bytes from `at` lie within the data, without overflowing.
bool holds(Input data, std::uint64_t at, std::uint64_t count);

inline std::uint32_t le16(Input data, std::size_t at) {
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8;
}
inline std::uint32_t le32(Input data, std::size_t at) {
    return le16(data, at) | le16(data, at + 2) << 16;
}
inline std::uint32_t be32(Input data, std::size_t at) {
    return std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 |
           std::uint32_t(data[at + 2]) << 8 | data[at + 3];
}

// Each reads the header, and the pixels into `out` unless it is null. Null on success.
ErrorPtr readPng(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out);
ErrorPtr readJpeg(Input data, ImageHeader& header, std::uint64_t maxPixels,
                  std::shared_ptr<Image>* out);
ErrorPtr readGif(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out);
ErrorPtr readTiff(Input data, ImageHeader& header, std::uint64_t maxPixels,
                  std::shared_ptr<Image>* out);
ErrorPtr readBmp(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out);
ErrorPtr readIco(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out);
ErrorPtr readXbm(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out);
// Whether the data begins, after blanks and comments, as an X bitmap does: with a definition.
bool looksLikeXbm(Input data);

}  // namespace imaging
}  // namespace quarra
