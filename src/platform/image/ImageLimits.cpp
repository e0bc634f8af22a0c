/*
 * Limits, budgets and error values that every format's decoder shares. limitBytes and workLimit
 * turn a pixel limit into byte caps, WorkBudget counts down the work one decode may do, and
 * declareSize with tooLarge decides whether a declared size is recorded only, refused or decoded.
 */
#include <algorithm>
#include <limits>

#include "platform/image/ImageDecoding.h"

namespace quarra::imaging {

std::uint64_t limitBytes(std::uint64_t maxPixels) {
    // Capping at INT64_MAX / 8 keeps the product at most about INT64_MAX / 2, so it still fits a
    // signed size.
    return std::min<std::uint64_t>(maxPixels, std::numeric_limits<std::int64_t>::max() / 8) * 4;
}

std::uint64_t workLimit(std::uint64_t maxPixels) {
    // For example, 1,000,000 pixels give 4,000,000 bytes and a limit of 2,000,000; a tiny limit
    // still gets 1 MiB.
    return std::max<std::uint64_t>(limitBytes(maxPixels) / 2, 1 << 20);
}

// For example, 100×100 pixels at eight times give 320,000 bytes plus 16,777,216. The 2^48 cap
// keeps pixels × 4 × times within 64 bits.
WorkBudget::WorkBudget(std::uint64_t pixels, unsigned times)
    : left_(std::min<std::uint64_t>(pixels, 1ull << 48) * 4 * times + (16u << 20)) {}

bool WorkBudget::take(std::uint64_t bytes) {
    if (bytes > left_)
        return false;
    left_ -= bytes;
    return true;
}

ErrorPtr overWorkBudget(const char* format) {
    return imageError(ImageErrorTooLarge, std::string("The ") + format +
                                              " takes more work to decode than its size allows.");
}

ErrorPtr unsupported(const char* format, const std::string& layout) {
    return imageError(ImageErrorUnsupported,
                      std::string("The ") + format + " holds " + layout + ", which is not shown.");
}

ErrorPtr imageError(long code, const std::string& description) {
    return Error::make(ImageErrorDomain, code, description);
}

ErrorPtr tooLarge(std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels) {
    if (width == 0 || height == 0)
        return imageError(ImageErrorCorrupt, "The image declares no pixels.");
    if (width * height > maxPixels) {
        return imageError(ImageErrorTooLarge, "The image declares " + std::to_string(width) + "x" +
                                                  std::to_string(height) +
                                                  " pixels, more than can be decoded.");
    }
    return nullptr;
}

std::optional<ErrorPtr> declareSize(ImageHeader& header, std::uint32_t width, std::uint32_t height,
                                    std::uint64_t maxPixels, bool decoding) {
    header.width = width;
    header.height = height;
    // An engaged null ends a header-only read successfully; nullopt tells the caller to go on to
    // the pixels.
    if (!decoding)
        return ErrorPtr();
    if (ErrorPtr refused = tooLarge(width, height, maxPixels))
        return refused;
    return std::nullopt;
}

ErrorPtr truncated(const char* format) {
    return imageError(ImageErrorCorrupt, std::string("The ") + format + " data is truncated.");
}
ErrorPtr corruptData(const char* format) {
    return imageError(ImageErrorCorrupt, std::string("The ") + format + " data is corrupt.");
}

bool holds(Input data, std::uint64_t at, std::uint64_t count) {
    // Comparing against size − at avoids computing at + count. An empty span at the very end
    // holds.
    return at <= data.size() && count <= data.size() - at;
}

}  // namespace quarra::imaging
