/*
 * Turns BMP data, and the bitmap pictures of icons, into top-down RGBA pixels. readDib parses the
 * header at a given offset into a Dib. Its size field picks the 12-byte core layout or the
 * 40-byte-or-longer one. readDib then checks that depth and compression form a readable pair,
 * fills the channel masks and the palette, and leaves dib.end at the first byte after them.
 * decodeDib reads the rows from an offset passed to it and sends run-length data to
 * decodeRunLength. readBmp applies these to a file: a 14-byte file header, the DIB at 14, and the
 * pixel offset stored at byte 10.
 */
#include <cstring>

#include "platform/image/Dib.h"

namespace quarra::imaging {

ErrorPtr readDib(Input data, std::size_t at, bool icon, Dib& dib) {
    const char* format = icon ? "ICO" : "BMP";
    if (!holds(data, at, 12))
        return truncated(format);
    const std::uint32_t size = le32(data, at);
    std::uint32_t colours = 0;
    std::size_t entry = 4;
    // The core header has 16-bit width and height, and 3-byte palette entries with no pad byte.
    if (size == 12) {
        dib.width = le16(data, at + 4);
        dib.height = le16(data, at + 6);
        dib.bits = le16(data, at + 10);
        entry = 3;
        dib.end = at + 12;
    } else if (size >= 40) {
        if (!holds(data, at, size))
            return truncated(format);
        const auto width = static_cast<std::int32_t>(le32(data, at + 4));
        const auto height = static_cast<std::int32_t>(le32(data, at + 8));
        // Negating INT32_MIN would overflow, so that value is refused before the height's sign is
        // taken.
        if (width < 0 || height == INT32_MIN)
            return corruptData(format);
        dib.width = std::uint32_t(width);
        dib.topDown = height < 0;
        dib.height = std::uint32_t(height < 0 ? -height : height);
        dib.bits = le16(data, at + 14);
        dib.compression = le32(data, at + 16);
        colours = le32(data, at + 32);
        dib.end = at + size;
        if (dib.compression == DibBitfields || dib.compression == DibAlphaBitfields) {
            // Newer headers hold the masks; after the plain 40-byte one they follow it.
            const std::size_t count = dib.compression == DibAlphaBitfields || size >= 56 ? 4 : 3;
            std::size_t masksAt = at + 40;
            if (size < 40 + count * 4) {
                masksAt = dib.end;
                dib.end += count * 4;
            }
            if (!holds(data, masksAt, count * 4))
                return truncated(format);
            dib.red = DibChannel(le32(data, masksAt));
            dib.green = DibChannel(le32(data, masksAt + 4));
            dib.blue = DibChannel(le32(data, masksAt + 8));
            if (count == 4)
                dib.alpha = DibChannel(le32(data, masksAt + 12));
        }
    } else {
        return corruptData(format);
    }
    // An icon's height counts both its colour rows and its mask rows, so the picture is half of
    // it.
    if (icon)
        dib.height /= 2;

    const std::uint32_t bits = dib.bits;
    const std::uint32_t compression = dib.compression;
    const bool palette = bits == 1 || bits == 4 || bits == 8;
    // Run-length data is read only in bottom-up BMPs, and masks only at 16 or 32 bits.
    const bool readable =
        (compression == DibRGB && (palette || bits == 16 || bits == 24 || bits == 32)) ||
        (!icon && compression == DibRLE8 && bits == 8 && !dib.topDown) ||
        (!icon && compression == DibRLE4 && bits == 4 && !dib.topDown) ||
        ((compression == DibBitfields || compression == DibAlphaBitfields) &&
         (bits == 16 || bits == 32));
    if (!readable || (size == 12 && bits == 16))
        return imageError(ImageErrorCorrupt,
                          std::string("The ") + format + " data is of a kind that is not read.");
    // Without masks, 16 bits is 5-5-5. Red's mask 0x7c00 has shift 10 and width 5, so the value 31
    // becomes 31 * 255 / 31 = 255.
    if (compression == DibRGB && bits == 16) {
        dib.red = DibChannel(0x7c00);
        dib.green = DibChannel(0x03e0);
        dib.blue = DibChannel(0x001f);
    } else if (compression == DibRGB && bits == 32) {
        dib.red = DibChannel(0xff0000);
        dib.green = DibChannel(0xff00);
        dib.blue = DibChannel(0xff);
        // An icon's fourth byte is its alpha; a BMP's is unused.
        if (icon)
            dib.alpha = DibChannel(0xff000000u);
    }
    // The palette's entries: as many as the header says (for any depth), 2^bits when it says none.
    if (colours > 1u << 16)
        return corruptData(format);
    // An 8-bit picture whose header gives no count gets 256 entries; a 24-bit one gets none.
    if (colours == 0 && palette)
        colours = 1u << bits;
    // The product is taken in 64 bits, and at most 65536 four-byte entries are checked.
    if (!holds(data, dib.end, std::uint64_t(colours) * entry))
        return truncated(format);
    // Only the first 256 entries are kept, reordered from stored blue-green-red to RGB; the rest
    // are passed over when end moves.
    for (std::uint32_t i = 0; i < std::min(colours, 256u); ++i) {
        const std::size_t from = dib.end + i * entry;
        dib.palette[i * 4] = data[from + 2];
        dib.palette[i * 4 + 1] = data[from + 1];
        dib.palette[i * 4 + 2] = data[from];
    }
    // Every slot is opaque, so an index past the palette the file gave draws opaque black.
    for (std::size_t i = 0; i < 256; ++i)
        dib.palette[i * 4 + 3] = 0xff;
    dib.end += std::size_t(colours) * entry;
    return nullptr;
}

std::uint64_t dibStride(std::uint32_t width, std::uint32_t bits) {
    // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 9 bytes, and (72 + 31) / 32 *
    // 4 = 12.
    return (std::uint64_t(width) * bits + 31) / 32 * 4;
}

namespace {

// A run-length stream: runs and literal spans of palette indices, ended by its end-of-bitmap mark
// or by its last row. Pixels it skips stay clear. Data that ends before either is an error: the
// rest of the picture is not there.
ErrorPtr decodeRunLength(Input data, std::size_t at, const Dib& dib, std::uint8_t* pixels) {
    const bool four = dib.compression == DibRLE4;
    const std::uint32_t width = dib.width;
    const std::uint32_t height = dib.height;
    // Pixels the stream skips, by a delta or a short row, stay transparent black.
    std::memset(pixels, 0, std::size_t(width) * height * 4);
    std::uint64_t x = 0, y = 0;
    // Row y counts from the bottom, so it lands at height - 1 - y. Pixels a delta moved off the
    // picture are dropped but still advance x.
    auto put = [&](std::uint32_t index) {
        if (x < width && y < height)
            std::memcpy(pixels + ((height - 1 - y) * width + x) * 4, &dib.palette[index * 4], 4);
        ++x;
    };
    while (y < height) {
        if (!holds(data, at, 2))
            return truncated("BMP");
        // A non-zero first byte is a run. In RLE4 the value's two nibbles alternate, high nibble
        // first, so a run of 5 with 0x12 draws 1,2,1,2,1.
        const std::uint32_t count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            for (std::uint32_t i = 0; i < count && x < width; ++i)
                put(four ? (i % 2 ? value & 0x0f : value >> 4) : value);
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            if (!holds(data, at, 2))
                return truncated("BMP");
            x += data[at];
            y += data[at + 1];
            at += 2;
        } else {
            // Literal pixels, padded to a whole 16-bit word.
            const std::size_t bytes = four ? (value + 1) / 2 : value;
            // Example: 5 RLE4 pixels take 3 bytes, which are read as 4 to keep the stream on a
            // 16-bit boundary.
            if (!holds(data, at, (bytes + 1) & ~std::size_t(1)))
                return truncated("BMP");
            for (std::uint32_t i = 0; i < value && x < width; ++i)
                put(four ? (i % 2 ? data[at + i / 2] & 0x0f : data[at + i / 2] >> 4)
                         : data[at + i]);
            at += (bytes + 1) & ~std::size_t(1);
        }
    }
    return nullptr;
}

}  // namespace

ErrorPtr decodeDib(Input data, std::size_t at, const Dib& dib, const char* format,
                   std::uint8_t* pixels) {
    if (dib.compression == DibRLE8 || dib.compression == DibRLE4)
        return decodeRunLength(data, at, dib, pixels);
    const std::uint32_t width = dib.width;
    const std::uint32_t height = dib.height;
    const std::uint64_t stride = dibStride(width, dib.bits);
    // The whole pixel area is checked once, in 64 bits, so the loop below reads with no further
    // checks.
    if (!holds(data, at, stride * height))
        return truncated(format);
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* from = data.data() + at + row * stride;
        // Rows are stored bottom first unless the header's height was negative.
        std::uint8_t* to = pixels + std::size_t(dib.topDown ? row : height - 1 - row) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, to += 4) {
            switch (dib.bits) {
                case 1:
                case 4:
                case 8: {
                    const std::uint32_t perByte = 8 / dib.bits;
                    // Packed indices start at the most significant bits: at 4 bits, x = 3 has
                    // perByte 2 and shift 0, so it is the low nibble of byte 1.
                    const std::uint32_t shift = (perByte - 1 - x % perByte) * dib.bits;
                    const std::uint32_t index =
                        (from[x / perByte] >> shift) & ((1u << dib.bits) - 1);
                    std::memcpy(to, &dib.palette[index * 4], 4);
                    break;
                }
                case 24:
                    // The stored order is blue, green, red.
                    to[0] = from[x * 3 + 2];
                    to[1] = from[x * 3 + 1];
                    to[2] = from[x * 3];
                    to[3] = 0xff;
                    break;
                default: {
                    const std::uint32_t pixel = dib.bits == 16
                                                    ? le16(data, at + row * stride + x * 2)
                                                    : le32(data, at + row * stride + x * 4);
                    to[0] = dib.red.of(pixel, 0);
                    to[1] = dib.green.of(pixel, 0);
                    to[2] = dib.blue.of(pixel, 0);
                    // Without an alpha mask, as in a 32-bit BMP without bitfields, the pixel is
                    // opaque.
                    to[3] = dib.alpha.of(pixel, 0xff);
                }
            }
        }
    }
    return nullptr;
}

ErrorPtr readBmp(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out) {
    Dib dib;
    // This is the 14-byte file header; only the pixel offset in its bytes 10 to 13 is read.
    if (data.size() < 14)
        return truncated("BMP");
    if (ErrorPtr unreadable = readDib(data, 14, false, dib))
        return unreadable;
    // Any answer declareSize gives ends the call before the pixels are allocated.
    if (auto answer = declareSize(header, dib.width, dib.height, maxPixels, out != nullptr))
        return *answer;
    PixelBuffer pixels(std::size_t(dib.width) * dib.height * 4);
    // The pixels start at the file header's offset rather than at dib.end, so a gap may lie
    // between the palette and the pixels.
    if (ErrorPtr unreadable = decodeDib(data, le32(data, 10), dib, "BMP", pixels.data()))
        return unreadable;
    *out = ImageDecoding::made(header, std::move(pixels));
    return nullptr;
}

}  // namespace quarra::imaging
