#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/image/ImageDecoding.h"

namespace quarra::imaging {

namespace {

struct GifSource {
    Input data;
    std::size_t offset = 0;
};

int gifRead(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    std::size_t n = std::min<std::size_t>(std::size_t(std::max(length, 0)),
                                          source->data.size() - source->offset);
    std::memcpy(out, source->data.data() + source->offset, n);
    source->offset += n;
    return static_cast<int>(n);
}

// Whether a frame's LZW codes, in the sub-blocks from `at` with `codeSize` the size its data
// declares, each name a string the table holds, until `pixels` pixels are made: a code past the
// next free one giflib replaces with another without a word, and a damaged stream reads as a
// picture. The codes are read as giflib reads them (its code widths, its full table), and only as
// far as it reads them; the rest of the frame is skipped as giflib skips it.
bool lzwCodesInTable(Input data, std::size_t at, unsigned codeSize, std::uint64_t pixels) {
    constexpr unsigned maxCode = 4095, maxWidth = 12;
    if (codeSize > 8)
        return false;
    const unsigned clear = 1u << codeSize, end = clear + 1;
    // giflib's counters: the code after the next free one, the width, and where the width grows.
    unsigned running = end + 1, width = codeSize + 1, widthLimit = 1u << width;
    unsigned nextFree = end + 1;
    int last = -1;
    // The length of the string of each code in the table.
    std::vector<std::uint16_t> length(maxCode + 1, 1);
    std::uint64_t made = 0;
    std::uint32_t bits = 0;
    unsigned held = 0;
    std::size_t blockLeft = 0;
    while (made < pixels) {
        if (width > maxWidth)
            return false;
        while (held < width) {
            if (blockLeft == 0) {
                if (at >= data.size() || data[at] == 0)
                    return false;
                blockLeft = data[at++];
            }
            if (at >= data.size())
                return false;
            bits |= std::uint32_t(data[at++]) << held;
            held += 8;
            --blockLeft;
        }
        const unsigned code = bits & ((1u << width) - 1);
        bits >>= width;
        held -= width;
        if (running < maxCode + 2 && ++running > widthLimit && width < maxWidth) {
            widthLimit <<= 1;
            ++width;
        }
        if (code == end)
            return false;
        if (code == clear) {
            running = end + 1;
            width = codeSize + 1;
            widthLimit = 1u << width;
            nextFree = end + 1;
            last = -1;
            continue;
        }
        // The entry this code makes, at giflib's running count less two: the last string and the
        // first pixel of this one.
        const unsigned entry = running - 2;
        std::uint64_t madeNow = 0;
        if (code < clear) {
            madeNow = 1;
        } else if (code < nextFree) {
            madeNow = length[code];
        } else if (code == entry && last >= 0 && entry == nextFree) {
            madeNow = std::uint64_t(length[std::size_t(last)]) + 1;
        } else {
            return false;
        }
        if (last >= 0 && entry <= maxCode && entry == nextFree) {
            length[entry] =
                std::uint16_t(std::min<unsigned>(length[std::size_t(last)] + 1u, 0xffff));
            ++nextFree;
        }
        made += madeNow;
        last = int(code);
    }
    return true;
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored;
        DGifCloseFile(gif, &ignored);
    }
};

}  // namespace

ErrorPtr readGif(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out) {
    GifSource source{data};
    int code = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gifRead, &code));
    if (!gif) {
        return imageError(ImageErrorCorrupt, "The GIF data is corrupt.");
    }
    header.width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
    header.height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
    header.bitsPerComponent = 8;
    if (!out)
        return nullptr;
    if (ErrorPtr refused = tooLarge(header.width, header.height, maxPixels))
        return refused;

    const std::uint32_t width = header.width;
    const std::uint32_t height = header.height;
    const std::uint64_t frameBytes = std::uint64_t(width) * height * 4;
    // What the frames hold so far: an animation keeps every frame as a picture of its own, with its
    // object and what giflib records of it (its description and its own colours), and the first
    // frame once more as the image's own pixels. A still image is its one frame.
    std::uint64_t held = 0;
    std::vector<PixelBuffer> frames;
    // What the next frame is drawn over: a frame already made (none at first), perhaps with the
    // rectangle of the frame before it cleared. Disposal never needs more than that, so no canvas
    // is kept beside the frames.
    struct Backdrop {
        std::ptrdiff_t frame = -1;
        bool cleared = false;
        int left = 0, top = 0, right = 0, bottom = 0;
    } backdrop;
    std::vector<GifByteType> line;
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    auto corrupt = [] { return imageError(ImageErrorCorrupt, "The GIF data is corrupt."); };

    GifRecordType record;
    do {
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR)
            return corrupt();
        if (record == EXTENSION_RECORD_TYPE) {
            int extCode = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &extCode, &ext) == GIF_ERROR)
                return corrupt();
            if (extCode == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4)
                DGifExtensionToGCB(ext[0], ext + 1, &control);
            while (ext) {
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR)
                    return corrupt();
            }
        } else if (record == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif.get()) == GIF_ERROR)
                return corrupt();
            const GifImageDesc& desc = gif->Image;
            const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
            // giflib has read the code size and stands at the first block of codes.
            if (!map || desc.Width <= 0 || desc.Height <= 0 || source.offset == 0 ||
                !lzwCodesInTable(data, source.offset, data[source.offset - 1],
                                 std::uint64_t(desc.Width) * std::uint64_t(desc.Height)))
                return corrupt();
            // A frame is drawn clipped to the screen, but every row of it is decoded: what lies
            // beyond the screen costs its time as the rest does.
            const std::uint64_t visible =
                std::uint64_t(std::max(
                    0, std::min(desc.Left + desc.Width, int(width)) - std::max(desc.Left, 0))) *
                std::uint64_t(std::max(
                    0, std::min(desc.Top + desc.Height, int(height)) - std::max(desc.Top, 0)));
            const std::uint64_t beyondBytes =
                (std::uint64_t(desc.Width) * std::uint64_t(desc.Height) - visible) * 4;
            const ColorMapObject* ownColours = desc.ColorMap;
            held += frameBytes + beyondBytes + ImageDecoding::frameObjectBytes +
                    sizeof(SavedImage) + 64 +
                    (ownColours ? sizeof(ColorMapObject) +
                                      std::uint64_t(std::max(ownColours->ColorCount, 0)) *
                                          sizeof(GifColorType)
                                : 0);
            if (frames.empty() ? frameBytes + beyondBytes > limitBytes(maxPixels)
                               : held + frameBytes > limitBytes(maxPixels)) {
                return imageError(ImageErrorTooLarge,
                                  "The GIF's frames take more than can be decoded.");
            }
            PixelBuffer canvas;
            if (backdrop.frame < 0)
                canvas.assign(frameBytes, 0);
            else
                canvas = frames[std::size_t(backdrop.frame)];
            if (backdrop.cleared) {
                for (int y = backdrop.top; y < backdrop.bottom; ++y)
                    std::memset(&canvas[(std::size_t(y) * width + backdrop.left) * 4], 0,
                                std::size_t(backdrop.right - backdrop.left) * 4);
            }
            line.assign(std::size_t(desc.Width), 0);
            auto drawRow = [&](int y) {
                if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR)
                    return false;
                int cy = desc.Top + y;
                if (cy < 0 || cy >= int(height))
                    return true;
                for (int x = 0; x < desc.Width; ++x) {
                    int cx = desc.Left + x;
                    int index = line[std::size_t(x)];
                    if (cx < 0 || cx >= int(width) || index == control.TransparentColor ||
                        index >= map->ColorCount)
                        continue;
                    std::uint8_t* p = &canvas[(std::size_t(cy) * width + cx) * 4];
                    p[0] = map->Colors[index].Red;
                    p[1] = map->Colors[index].Green;
                    p[2] = map->Colors[index].Blue;
                    p[3] = 0xff;
                }
                return true;
            };
            if (desc.Interlace) {
                static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4; ++pass)
                    for (int y = start[pass]; y < desc.Height; y += step[pass])
                        if (!drawRow(y))
                            return corrupt();
            } else {
                for (int y = 0; y < desc.Height; ++y)
                    if (!drawRow(y))
                        return corrupt();
            }
            frames.push_back(std::move(canvas));
            const auto drawn = std::ptrdiff_t(frames.size() - 1);
            if (control.DisposalMode == DISPOSE_BACKGROUND) {
                backdrop = {drawn,
                            true,
                            std::clamp<int>(desc.Left, 0, int(width)),
                            std::clamp<int>(desc.Top, 0, int(height)),
                            std::clamp<int>(desc.Left + desc.Width, 0, int(width)),
                            std::clamp<int>(desc.Top + desc.Height, 0, int(height))};
            } else if (control.DisposalMode != DISPOSE_PREVIOUS) {
                backdrop = {drawn, false};
            }
            control = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        }
    } while (record != TERMINATE_RECORD_TYPE);

    if (frames.empty())
        return corrupt();
    if (frames.size() == 1) {
        *out = ImageDecoding::made(header, std::move(frames.front()));
        return nullptr;
    }
    auto image = ImageDecoding::made(header, frames.front());
    std::vector<ImagePtr> pictures;
    pictures.reserve(frames.size());
    for (auto& frame : frames)
        pictures.push_back(ImageDecoding::made(header, std::move(frame)));
    ImageDecoding::setFrames(*image, std::move(pictures));
    *out = std::move(image);
    return nullptr;
}

}  // namespace quarra::imaging
