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

// The LZW codes of a frame, in the sub-blocks from `at` with `codeSize` the size its data
// declares, read as giflib reads them: its code widths and its full table.
class LzwCodes {
  public:
    static constexpr unsigned maxCode = 4095, maxWidth = 12;

    LzwCodes(Input data, std::size_t at, unsigned codeSize)
        : data_(data),
          at_(at),
          codeSize_(codeSize),
          clear_(1u << codeSize),
          end_(clear_ + 1),
          length_(maxCode + 1, 1) {
        restart();
    }

    unsigned clear() const { return clear_; }
    unsigned end() const { return end_; }

    // What reading the next code found: a code, the frame's last sub-block ended before one, or
    // the data ended (or the width grew past giflib's).
    enum class Read { Code, BlocksEnded, Damaged };
    Read next(unsigned& code) {
        if (width_ > maxWidth)
            return Read::Damaged;
        while (held_ < width_) {
            if (blockLeft_ == 0) {
                if (at_ >= data_.size())
                    return Read::Damaged;
                if (data_[at_] == 0)
                    return Read::BlocksEnded;
                blockLeft_ = data_[at_++];
            }
            if (at_ >= data_.size())
                return Read::Damaged;
            bits_ |= std::uint32_t(data_[at_++]) << held_;
            held_ += 8;
            --blockLeft_;
        }
        code = bits_ & ((1u << width_) - 1);
        bits_ >>= width_;
        held_ -= width_;
        // giflib's counters: the code after the next free one, and where the width grows.
        if (running_ < maxCode + 2 && ++running_ > widthLimit_ && width_ < maxWidth) {
            widthLimit_ <<= 1;
            ++width_;
        }
        return Read::Code;
    }

    // After a clear code: the table holds the single pixels alone.
    void restart() {
        running_ = end_ + 1;
        width_ = codeSize_ + 1;
        widthLimit_ = 1u << width_;
        nextFree_ = end_ + 1;
        last_ = -1;
    }

    // The pixels a code that is neither clear nor end makes, or 0 when it names no string the
    // table holds: a code past the next free one, which giflib replaces with another without a
    // word. The code that is the next free one (a string followed by its own first pixel) is how
    // LZW writes a run.
    std::uint64_t pixelsOf(unsigned code) {
        // The entry this code makes, at giflib's running count less two: the last string and the
        // first pixel of this one.
        const unsigned entry = running_ - 2;
        std::uint64_t made = 0;
        if (code < clear_)
            made = 1;
        else if (code < nextFree_)
            made = length_[code];
        else if (code == entry && last_ >= 0 && entry == nextFree_)
            made = std::uint64_t(length_[std::size_t(last_)]) + 1;
        else
            return 0;
        if (last_ >= 0 && entry <= maxCode && entry == nextFree_) {
            length_[entry] =
                std::uint16_t(std::min<unsigned>(length_[std::size_t(last_)] + 1u, 0xffff));
            ++nextFree_;
        }
        last_ = int(code);
        return made;
    }

  private:
    Input data_;
    std::size_t at_;
    unsigned codeSize_, clear_, end_;
    unsigned running_ = 0, width_ = 0, widthLimit_ = 0, nextFree_ = 0;
    int last_ = -1;
    // The length of the string of each code in the table.
    std::vector<std::uint16_t> length_;
    std::uint32_t bits_ = 0;
    unsigned held_ = 0;
    std::size_t blockLeft_ = 0;
};

// Whether the codes make exactly `pixels` pixels, each naming a string the table holds: a code
// past the next free one giflib replaces with another, and a damaged stream reads as a picture.
bool codesMakeThePixels(LzwCodes& codes, std::uint64_t pixels) {
    std::uint64_t made = 0;
    while (made < pixels) {
        unsigned code = 0;
        if (codes.next(code) != LzwCodes::Read::Code || code == codes.end())
            return false;
        if (code == codes.clear()) {
            codes.restart();
            continue;
        }
        const std::uint64_t now = codes.pixelsOf(code);
        if (now == 0)
            return false;
        made += now;
    }
    return made == pixels;
}

// Whether nothing but clear codes and the end code follows the last pixel (or the sub-blocks end
// first). Every writer puts the end code right after the last pixel; codes past it are damage
// giflib would skip without a word.
bool nothingAfterTheLastPixel(LzwCodes& codes) {
    for (;;) {
        unsigned code = 0;
        switch (codes.next(code)) {
            case LzwCodes::Read::BlocksEnded:
                return true;
            case LzwCodes::Read::Damaged:
                return false;
            case LzwCodes::Read::Code:
                break;
        }
        if (code == codes.end())
            return true;
        if (code != codes.clear())
            return false;
        codes.restart();
    }
}

// Whether a frame's LZW codes, in the sub-blocks from `at` with `codeSize` the size its data
// declares, make its `pixels` pixels and then end. The rest of the frame is skipped as giflib
// skips it.
bool lzwCodesInTable(Input data, std::size_t at, unsigned codeSize, std::uint64_t pixels) {
    if (codeSize > 8)
        return false;
    LzwCodes codes(data, at, codeSize);
    return codesMakeThePixels(codes, pixels) && nothingAfterTheLastPixel(codes);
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
