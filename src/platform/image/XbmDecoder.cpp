#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "platform/image/ImageDecoding.h"

namespace quarra::imaging {

namespace {

std::string_view textOf(Input data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

bool identifierChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The first byte from `at` that is neither blank nor in a comment; within a directive
// (`withinLine`) the end of its line stops it.
std::size_t skipBlanks(std::string_view text, std::size_t at, bool withinLine) {
    while (at < text.size()) {
        const char c = text[at];
        if (std::isspace(static_cast<unsigned char>(c)) && !(withinLine && c == '\n')) {
            ++at;
        } else if (text.substr(at, 2) == "/*") {
            const std::size_t close = text.find("*/", at + 2);
            at = close == std::string_view::npos ? text.size() : close + 2;
        } else if (text.substr(at, 2) == "//") {
            at = std::min(text.find('\n', at), text.size());
        } else {
            break;
        }
    }
    return at;
}

std::string_view readIdentifier(std::string_view text, std::size_t& at) {
    const std::size_t from = at;
    while (at < text.size() && identifierChar(text[at]))
        ++at;
    return text.substr(from, at - from);
}

// A C integer literal at `at` (decimal, 0x hex or 0 octal, with any u/l suffix); a value past 32
// bits reads as 2^32. False when there is none, or when it runs into a name.
bool readLiteral(std::string_view text, std::size_t& at, std::uint64_t& value) {
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
        return false;
    unsigned base = 10;
    if (text[at] == '0') {
        base = 8;
        if (at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
            base = 16;
            at += 2;
        }
    }
    value = 0;
    std::size_t digits = 0;
    for (; at < text.size(); ++at, ++digits) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
        const unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                               : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                                      : 16;
        if (digit >= base)
            break;
        value = std::min<std::uint64_t>(value * base + digit, 1ull << 32);
    }
    if (digits == 0 && base == 16)
        return false;
    while (at < text.size() &&
           (text[at] == 'u' || text[at] == 'U' || text[at] == 'l' || text[at] == 'L'))
        ++at;
    return at >= text.size() || !identifierChar(text[at]);
}

// Where an X bitmap's size and bits are: "#define <name>_width <n>", "..._height <n>" (the last
// definition of each before the bits counts), then an array of char (or, in the old form, short)
// values after "{". Comments may stand anywhere a blank may.
struct XbmLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool shorts = false;
    std::size_t bitsAt = 0;
};

ErrorPtr readXbmLayout(Input data, XbmLayout& layout) {
    const std::string_view text = textOf(data);
    std::optional<std::uint32_t> width, height;
    // Whether the declaration read so far names the type short: the array's own name may hold
    // the word, as may a comment.
    bool shortType = false;
    for (std::size_t at = skipBlanks(text, 0, false); at < text.size();
         at = skipBlanks(text, at, false)) {
        const char c = text[at];
        if (c == '{') {
            layout.shorts = shortType;
            layout.bitsAt = at + 1;
            break;
        }
        if (c == '#') {
            at = skipBlanks(text, at + 1, true);
            if (readIdentifier(text, at) == "define") {
                at = skipBlanks(text, at, true);
                const std::string_view name = readIdentifier(text, at);
                at = skipBlanks(text, at, true);
                // The word after the name's last "_" says what is defined, whatever the name
                // before it.
                const std::size_t underscore = name.rfind('_');
                const std::string_view what =
                    underscore == std::string_view::npos ? name : name.substr(underscore + 1);
                if (what == "width" || what == "height") {
                    std::uint64_t value = 0;
                    if (!readLiteral(text, at, value) || value > 0xffffffffull)
                        return imageError(ImageErrorCorrupt,
                                          "The X bitmap declares a size that cannot be read.");
                    (what == "width" ? width : height) = std::uint32_t(value);
                }
            }
            at = std::min(text.find('\n', skipBlanks(text, at, true)), text.size());
            shortType = false;
        } else if (identifierChar(c)) {
            if (readIdentifier(text, at) == "short")
                shortType = true;
        } else {
            if (c == ';')
                shortType = false;
            ++at;
        }
    }
    if (!width || !height)
        return imageError(ImageErrorCorrupt, "The X bitmap declares no size.");
    layout.width = *width;
    layout.height = *height;
    return nullptr;
}

}  // namespace

bool looksLikeXbm(Input data) {
    const std::string_view text = textOf(data);
    return text.substr(skipBlanks(text, 0, false)).starts_with("#define");
}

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
    const std::string_view text = textOf(data);
    for (std::uint64_t unit = 0; unit < units; ++unit) {
        while ((at = skipBlanks(text, at, false)) < text.size() && text[at] == ',')
            ++at;
        if (at >= text.size() || text[at] == '}')
            return truncated("X bitmap");
        std::uint64_t value = 0;
        if (!readLiteral(text, at, value) || value >> unitBits)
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
