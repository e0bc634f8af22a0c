#include <algorithm>
#include <vector>

#include "platform/image/Dib.h"

namespace quarra::imaging {

namespace {

// One picture of an icon file, with the size it declares itself (the directory's bytes for width
// and height cannot say more than 256 and are not what a decoder reads).
struct IconEntry {
    std::size_t at = 0;
    std::size_t size = 0;
    bool png = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = 0;
};

// The pictures an icon may be shown by, best first: the largest, then the deepest, then the first
// in the directory. A picture that is cut short or of a kind that is not read is left out. Null,
// or why no picture is readable.
ErrorPtr iconEntries(Input data, std::vector<IconEntry>& entries) {
    if (data.size() < 6)
        return truncated("ICO");
    const std::size_t count = le16(data, 4);
    if (count == 0 || !holds(data, 6, count * 16))
        return truncated("ICO");
    ErrorPtr firstUnreadable;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + i * 16;
        IconEntry entry{le32(data, at + 12), le32(data, at + 8)};
        // Each picture must be whole: a cut one would be painted as far as it goes.
        if (!holds(data, entry.at, entry.size)) {
            if (!firstUnreadable)
                firstUnreadable = truncated("ICO");
            continue;
        }
        static constexpr std::uint8_t pngSignature[] = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1a, '\n'};
        const Input picture = data.subspan(entry.at, entry.size);
        if (picture.size() >= 26 &&
            std::equal(std::begin(pngSignature), std::end(pngSignature), picture.begin())) {
            entry.png = true;
            entry.width = be32(picture, 16);
            entry.height = be32(picture, 20);
            entry.bits = 32;
        } else {
            Dib dib;
            if (ErrorPtr unreadable = readDib(picture, 0, true, dib)) {
                if (!firstUnreadable)
                    firstUnreadable = unreadable;
                continue;
            }
            entry.width = dib.width;
            entry.height = dib.height;
            entry.bits = int(dib.bits);
        }
        entries.push_back(entry);
    }
    std::ranges::stable_sort(entries, [](const IconEntry& a, const IconEntry& b) {
        const std::uint64_t pixelsA = std::uint64_t(a.width) * a.height;
        const std::uint64_t pixelsB = std::uint64_t(b.width) * b.height;
        return pixelsA != pixelsB ? pixelsA > pixelsB : a.bits > b.bits;
    });
    return entries.empty() ? firstUnreadable : nullptr;
}

// One bitmap picture of an icon, with its mask.
ErrorPtr readIconBitmap(Input picture, const IconEntry& entry, ImageHeader& header,
                        std::uint64_t maxPixels, std::shared_ptr<Image>* out) {
    if (auto answer = declareSize(header, entry.width, entry.height, maxPixels, out != nullptr))
        return *answer;
    // Within the picture's own bytes: the directory's size bounds what it may read.
    Dib dib;
    if (ErrorPtr unreadable = readDib(picture, 0, true, dib))
        return unreadable;
    const std::uint32_t width = dib.width, height = dib.height;
    PixelBuffer pixels(std::size_t(width) * height * 4);
    if (ErrorPtr unreadable = decodeDib(picture, dib.end, dib, "ICO", pixels.data()))
        return unreadable;
    // The mask follows the colours, one bit a pixel, bottom-up: a set bit is a clear pixel. A
    // picture with alpha of its own uses that instead, unless every alpha is zero (the older kind).
    const std::uint64_t maskAt = dib.end + dibStride(width, dib.bits) * height;
    const std::uint64_t maskStride = dibStride(width, 1);
    if (!holds(picture, maskAt, maskStride * height))
        return truncated("ICO");
    bool ownAlpha = false;
    if (dib.alpha.mask) {
        for (std::size_t i = 3; i < pixels.size() && !ownAlpha; i += 4)
            ownAlpha = pixels[i] != 0;
    }
    if (!ownAlpha) {
        for (std::uint32_t row = 0; row < height; ++row) {
            const std::uint8_t* mask = picture.data() + maskAt + row * maskStride;
            std::uint8_t* to = pixels.data() + std::size_t(height - 1 - row) * width * 4;
            for (std::uint32_t x = 0; x < width; ++x)
                to[x * 4 + 3] = (mask[x / 8] >> (7 - x % 8)) & 1 ? 0 : 0xff;
        }
    }
    *out = ImageDecoding::made(header, std::move(pixels));
    return nullptr;
}

ErrorPtr readIconPicture(Input data, const IconEntry& entry, ImageHeader& header,
                         std::uint64_t maxPixels, std::shared_ptr<Image>* out) {
    const Input picture = data.subspan(entry.at, entry.size);
    if (entry.png)
        return readPng(picture, header, maxPixels, out);
    return readIconBitmap(picture, entry, header, maxPixels, out);
}

}  // namespace

// The header names the best picture whose own header is readable, and a decode shows the best
// picture that decodes within its limit: one that fails once its pixels are read (damaged, cut, or
// above the limit) gives way to the next. Each picture is tried once, and the pictures tried never
// add up to more bytes than the file holds (those of a true icon lie apart), so that many entries
// over the same bytes cannot make the work grow faster than the file. What the tries make counts
// against a work budget of twice the best picture: a picture that would pass what is left is not
// tried, so that many large pictures that fail cannot hold a decode for long, while a small one
// after them still can be shown.
ErrorPtr readIco(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out) {
    std::vector<IconEntry> entries;
    if (ErrorPtr unreadable = iconEntries(data, entries))
        return unreadable;
    auto pixelsOf = [](const IconEntry& entry) {
        return std::uint64_t(entry.width) * entry.height;
    };
    // Twice the best picture that may be decoded: the best, and as much again for the pictures
    // tried if it fails, each smaller as a true icon's are.
    const auto best = std::ranges::find_if(
        entries, [&](const IconEntry& entry) { return pixelsOf(entry) <= maxPixels; });
    WorkBudget budget(best == entries.end() ? 0 : pixelsOf(*best), 2);
    ErrorPtr firstFailure;
    ImageHeader firstHeader = header;
    std::uint64_t tried = 0;
    for (const IconEntry& entry : entries) {
        tried += entry.size;
        if (firstFailure && tried > data.size())
            break;
        // A header alone makes nothing; a picture above the limit is refused before its pixels.
        if (out && pixelsOf(entry) <= maxPixels && !budget.take(pixelsOf(entry) * 4))
            continue;
        ImageHeader picture = header;
        ErrorPtr failure = readIconPicture(data, entry, picture, maxPixels, out);
        if (!failure) {
            header = picture;
            return nullptr;
        }
        if (!firstFailure) {
            firstFailure = failure;
            firstHeader = picture;
        }
        if (out)
            out->reset();
    }
    header = firstHeader;
    return firstFailure;
}

}  // namespace quarra::imaging
