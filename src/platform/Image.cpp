/*
 * Builds and decodes RGBA images. sniffFormat names the format from the leading bytes, runDecoder
 * passes the data to the matching imaging reader, and decode then records the source, gives the
 * image and every frame one scale, and may premultiply colour by alpha in place. Every other
 * function returns a new shared Image, either copied from an existing one or built empty, and
 * leaves the image it was called on unchanged.
 */
#include "quarra/Image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/Files.h"
#include "platform/image/ImageDecoding.h"

namespace quarra {

namespace {

template <class Pixels>
void premultiply(Pixels& p) {
    // Each pixel is four bytes with alpha last; the loop depends on the size being a multiple of
    // four, which the constructor's check guarantees for pixels_.
    for (std::size_t i = 0; i < p.size(); i += 4) {
        unsigned a = p[i + 3];
        if (a == 0xff)
            continue;
        // Full opacity was skipped above because it leaves channels unchanged; adding 127 rounds
        // to nearest, so colour 200 at alpha 128 gives (25600 + 127) / 255 = 100, and alpha 0
        // zeroes every channel.
        p[i] = static_cast<std::uint8_t>((p[i] * a + 127) / 255);
        p[i + 1] = static_cast<std::uint8_t>((p[i + 1] * a + 127) / 255);
        p[i + 2] = static_cast<std::uint8_t>((p[i + 2] * a + 127) / 255);
    }
}

}  // namespace

Image::Image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels,
             double scale)
    : Image(Decoded{}, width, height, PixelBuffer(pixels.begin(), pixels.end()), scale) {}

Image::Image(Decoded, std::uint32_t width, std::uint32_t height, PixelBuffer pixels, double scale)
    : width_(width), height_(height), pixels_(std::move(pixels)), scale_(scale > 0 ? scale : 1.0) {
    // The area is taken in size_t, so two 32-bit sides cannot overflow before the comparison; a
    // 2×3 image needs exactly 24 bytes.
    if (pixels_.size() != std::size_t(width) * height * 4)
        throw std::invalid_argument("Image: pixel buffer does not match its size");
}

ImageFormat Image::sniffFormat(const Bytes& data) {
    static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Each test checks the length before comparing, so short data falls through to the XBM test
    // without being read past its end.
    if (data.size() >= sizeof png && std::equal(std::begin(png), std::end(png), data.begin()))
        return ImageFormat::PNG;
    if (data.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
        return ImageFormat::JPEG;
    if (data.size() >= 6 && std::memcmp(data.data(), "GIF8", 4) == 0 &&
        (data[4] == '7' || data[4] == '9') && data[5] == 'a')
        return ImageFormat::GIF;
    if (data.size() >= 4 &&
        (std::memcmp(data.data(), "II*\0", 4) == 0 || std::memcmp(data.data(), "MM\0*", 4) == 0))
        return ImageFormat::TIFF;
    if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M')
        return ImageFormat::BMP;
    // Icons (type 1) and cursors (type 2).
    if (data.size() >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || data[2] == 2) &&
        data[3] == 0)
        return ImageFormat::ICO;
    if (imaging::looksLikeXbm(data))
        return ImageFormat::XBM;
    return ImageFormat::Unknown;
}

namespace {

// Reads the header, and the pixels into `out` unless it is null. Null on success.
ErrorPtr runDecoder(const Bytes& data, ImageHeader& header, std::uint64_t maxPixels,
                    std::shared_ptr<Image>* out) {
    header.format = Image::sniffFormat(data);
    switch (header.format) {
        case ImageFormat::PNG:
            return imaging::readPng(data, header, maxPixels, out);
        case ImageFormat::JPEG:
            return imaging::readJpeg(data, header, maxPixels, out);
        case ImageFormat::GIF:
            return imaging::readGif(data, header, maxPixels, out);
        case ImageFormat::TIFF:
            return imaging::readTiff(data, header, maxPixels, out);
        case ImageFormat::BMP:
            return imaging::readBmp(data, header, maxPixels, out);
        case ImageFormat::ICO:
            return imaging::readIco(data, header, maxPixels, out);
        case ImageFormat::XBM:
            return imaging::readXbm(data, header, maxPixels, out);
        case ImageFormat::Unknown:
            break;
    }
    return imaging::imageError(ImageErrorUnknownFormat,
                               "The data is not an image of a known format.");
}

}  // namespace

Result<ImageHeader> Image::readHeader(const Bytes& data) {
    ImageHeader header;
    // A null output pointer asks the reader for the header alone, without decoding pixels.
    if (ErrorPtr error = runDecoder(data, header, 0, nullptr))
        return error;
    return header;
}

Result<ImagePtr> Image::decode(const Bytes& data, double scale, std::uint64_t maxPixels) {
    return decode(data, ImageDecodeOptions{scale, maxPixels, 0, nullptr});
}

Result<ImagePtr> Image::decode(const Bytes& data, const ImageDecodeOptions& options) {
    ImageHeader header;
    std::shared_ptr<Image> image;
    if (ErrorPtr error = runDecoder(data, header, options.maxPixels, &image))
        return error;
    ImageDecoding::setSource(*image, header);
    // Every picture was made here and nobody else holds it yet: set in place, without a copy.
    const double scale = options.scale > 0 ? options.scale : 1.0;
    image->scale_ = scale;
    for (auto& frame : image->frames_)
        ImageDecoding::setScale(const_cast<Image&>(*frame), scale);
    // Premultiplied only for a single-frame image not yet premultiplied, with channels of at most
    // a byte and an area within premultipliedUpTo; the area is computed in 64 bits, so 1000×1000
    // passes a limit of 1,000,000 and 1001×1000 does not.
    if (!image->isAnimated() && !image->premultiplied_ && image->bitsPerComponent_ <= 8 &&
        std::uint64_t(image->width_) * image->height_ <= options.premultipliedUpTo) {
        premultiply(image->pixels_);
        image->premultiplied_ = true;
    }
    image->encodedData_ = options.encodedData;
    return ImagePtr(std::move(image));
}

ImagePtr Image::withScale(double scale) const {
    auto copy = std::make_shared<Image>(*this);
    // A non-positive scale becomes 1.0, and each frame is replaced by its own rescaled copy, so
    // this image's frames keep their scale.
    copy->scale_ = scale > 0 ? scale : 1.0;
    for (auto& frame : copy->frames_)
        frame = frame->withScale(scale);
    return copy;
}

ImagePtr Image::premultipliedCopy() const {
    auto copy = std::make_shared<Image>(*this);
    // Even when nothing needs premultiplying, the caller gets a separate copy, never this object.
    if (premultiplied_)
        return copy;
    premultiply(copy->pixels_);
    copy->premultiplied_ = true;
    return copy;
}

ImagePtr Image::named(const std::string& name, const std::filesystem::path& folder) {
    // Refusing empty names and any slash keeps the lookup to a single name plus ".png" directly
    // inside folder.
    if (name.empty() || name.find('/') != std::string::npos)
        return nullptr;
    auto text = files::read(folder / (name + ".png"));
    // A missing, unreadable or oversized file and undecodable data all give null; the error is
    // dropped.
    if (!text)
        return nullptr;
    auto decoded = decode(Bytes(text->begin(), text->end()));
    if (!decoded)
        return nullptr;
    // The name is set on a new copy of the decoded image, not on the decoded object itself.
    auto image = std::make_shared<Image>(**decoded);
    image->name_ = name;
    return image;
}

ImagePtr Image::drawn(std::string name, Size size, Drawing drawing) {
    // A 0×0 image with no pixels passes the constructor's size check; what it shows comes from
    // drawing and drawnSize_.
    auto image = std::make_shared<Image>(0, 0, std::vector<std::uint8_t>{});
    image->name_ = std::move(name);
    image->drawnSize_ = size;
    image->drawing_ = std::move(drawing);
    return image;
}

ImagePtr Image::withEncodedData(std::shared_ptr<const Bytes> data) const {
    auto copy = std::make_shared<Image>(*this);
    copy->encodedData_ = std::move(data);
    return copy;
}

}  // namespace quarra
