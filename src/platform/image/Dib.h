#pragma once
// Device-independent bitmaps: what a BMP file holds after its first 14 bytes, and what an icon's
// bitmap pictures are.
#include <array>
#include <bit>
#include <cstdint>

#include "platform/image/ImageDecoding.h"

namespace quarra::imaging {

enum DibCompression : std::uint32_t {
    DibRGB = 0,
    DibRLE8 = 1,
    DibRLE4 = 2,
    DibBitfields = 3,
    DibAlphaBitfields = 6,
};

// One colour channel of a 16- or 32-bit pixel, as its mask gives it.
struct DibChannel {
    std::uint32_t mask = 0;
    int shift = 0;
    int width = 0;

    explicit DibChannel(std::uint32_t m = 0)
        : mask(m), shift(m ? std::countr_zero(m) : 0), width(m ? std::bit_width(m >> shift) : 0) {}
    std::uint8_t of(std::uint32_t pixel, std::uint8_t absent) const {
        if (!mask)
            return absent;
        const std::uint64_t value = (pixel & mask) >> shift;
        if (width >= 8)
            return std::uint8_t(value >> (width - 8));
        return std::uint8_t(value * 255 / ((1u << width) - 1));
    }
};

// A device-independent bitmap: what a BMP file holds after its first 14 bytes, and an icon's
// bitmap picture. The size is the picture's (an icon's header counts its mask's rows too).
struct Dib {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool topDown = false;
    std::uint32_t bits = 0;
    std::uint32_t compression = DibRGB;
    DibChannel red, green, blue, alpha;
    std::array<std::uint8_t, 256 * 4> palette{};
    // The first byte after the header, its masks and its palette.
    std::size_t end = 0;
};

// Reads the DIB header at `at`; `icon` for an icon's picture (height doubled, alpha in 32 bits).
ErrorPtr readDib(Input data, std::size_t at, bool icon, Dib& dib);
std::uint64_t dibStride(std::uint32_t width, std::uint32_t bits);
// The picture's rows from `at`, into width x height RGBA pixels.
ErrorPtr decodeDib(Input data, std::size_t at, const Dib& dib, const char* format,
                   std::uint8_t* pixels);

}  // namespace quarra::imaging
