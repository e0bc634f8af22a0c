#include <cctype>
#include <optional>
#include <string_view>

#include "platform/image/ImageDecoding.h"

namespace quarra::imaging {

namespace {

// values after "{".
struct XbmLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool shorts = false;
    std::size_t bitsAt = 0;
};

ErrorPtr readXbmLayout(Input data, XbmLayout& layout) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const std::size_t brace = text.find('{');
    const std::string_view head = text.substr(0, brace);
    std::optional<std::uint32_t> width, height;
    std::size_t declaration = 0;
    for (std::size_t at = 0; at < head.size();) {
        std::size_t end = head.find('\n', at);
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view line = head.substr(at, end - at);
        at = end + 1;
        auto skipBlanks = [&] {
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
                line.remove_prefix(1);
        };
        skipBlanks();
        if (!line.starts_with("#define"))
            continue;
        declaration = at;
        line.remove_prefix(7);
        skipBlanks();
        std::size_t nameEnd = 0;
        while (nameEnd < line.size() && !std::isspace(static_cast<unsigned char>(line[nameEnd])))
            ++nameEnd;
        const std::string_view name = line.substr(0, nameEnd);
        line.remove_prefix(nameEnd);
        skipBlanks();
        std::uint64_t value = 0;
        std::size_t digits = 0;
        for (; digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9';
             ++digits)
            value = value * 10 + std::uint64_t(line[digits] - '0');
        if (digits == 0 || value > 0xffffffffull)
            continue;
        // The word after the name's last "_" says what is defined, whatever the name before it.
        const std::size_t underscore = name.rfind('_');
        const std::string_view what =
            underscore == std::string_view::npos ? name : name.substr(underscore + 1);
        if (what == "width")
            width = std::uint32_t(value);
        else if (what == "height")
            height = std::uint32_t(value);
    }
    if (!width || !height)
        return imageError(ImageErrorCorrupt, "The X bitmap declares no size.");
    layout.width = *width;
    layout.height = *height;
    if (brace != std::string_view::npos) {
        layout.shorts =
            head.substr(std::min(declaration, head.size())).find("short") != std::string_view::npos;
        layout.bitsAt = brace + 1;
    }
    return nullptr;
}

}  // namespace

ErrorPtr readXbm(Input data, ImageHeader& header, std::uint64_t maxPixels,
                 std::shared_ptr<Image>* out) {
    XbmLayout layout;
    if (ErrorPtr unreadable = readXbmLayout(data, layout))
        return unreadable;
    header.bitsPerComponent = 1;
    if (auto answer = declareSize(header, layout.width, layout.height, maxPixels, out != nullptr))
        return *answer;
    if (!layout.bitsAt)
        return truncated("X bitmap");
    const std::uint32_t width = layout.width;
    const std::uint32_t unitBits = layout.shorts ? 16 : 8;
    const std::uint64_t unitsPerRow = (width + unitBits - 1) / unitBits;
    const std::uint64_t units = unitsPerRow * layout.height;
    PixelBuffer pixels(std::size_t(width) * layout.height * 4);
    std::size_t at = layout.bitsAt;
    auto blank = [&](std::uint8_t c) { return c == ',' || std::isspace(c); };
    auto hexDigit = [](std::uint8_t c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = static_cast<std::uint8_t>(std::tolower(c));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::uint64_t unit = 0; unit < units; ++unit) {
        while (at < data.size() && blank(data[at]))
            ++at;
        if (at >= data.size() || data[at] == '}')
            return truncated("X bitmap");
        std::uint32_t value = 0;
        const int base =
            at + 1 < data.size() && data[at] == '0' && (data[at + 1] == 'x' || data[at + 1] == 'X')
                ? 16
                : 10;
        if (base == 16)
            at += 2;
        std::size_t digits = 0;
        for (int d; at < data.size() && (d = hexDigit(data[at])) >= 0 && d < base; ++at, ++digits) {
            value = value * base + std::uint32_t(d);
            if (value >> unitBits)
                return corruptData("X bitmap");
        }
        if (digits == 0 || (at < data.size() && !blank(data[at]) && data[at] != '}'))
            return corruptData("X bitmap");
        const std::uint64_t y = unit / unitsPerRow;
        const std::uint64_t firstX = unit % unitsPerRow * unitBits;
        for (std::uint32_t bit = 0; bit < unitBits && firstX + bit < width; ++bit) {
            // A set bit is ink: black on white.
            const std::uint8_t shade = (value >> bit) & 1 ? 0 : 0xff;
            std::uint8_t* p = &pixels[(y * width + firstX + bit) * 4];
            p[0] = p[1] = p[2] = shade;
            p[3] = 0xff;
        }
    }
    *out = ImageDecoding::made(header, std::move(pixels));
    return nullptr;
}

}  // namespace quarra::imaging
