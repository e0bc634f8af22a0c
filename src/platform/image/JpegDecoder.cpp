// libjpeg's header uses size_t and FILE without declaring them.
#include <cstdio>

#include <jpeglib.h>

// The message codes of libjpeg: after jpeglib.h, which they need.
#include <jerror.h>

#include <algorithm>
#include <csetjmp>

#include "platform/image/ImageDecoding.h"

namespace quarra::imaging {

namespace {

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    // The data, for what a warning says of the bytes it skipped.
    Input data;
    // The header is read: bytes skipped from here on lie inside or between scans.
    bool scanning = false;
    // The data ended before its end marker.
    bool endMissing = false;
    // The scans read so far, and whether they passed what the picture allows.
    int scans = 0;
    bool overWork = false;
};

void jpegExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// More scans than any writer makes: a progressive picture takes ten or so, one refined bit by bit
// a few dozen. Each scan costs its time however little it holds.
constexpr int jpegMaximumScans = 300;

// The decode's progress, told before each row of units is read: each new scan takes from the
// decode's work budget the coefficients it may set, and past the budget or the scans allowed the
// decode stops.
struct JpegProgress {
    jpeg_progress_mgr manager;
    JpegError* error = nullptr;
    WorkBudget* budget = nullptr;
};
void jpegProgress(j_common_ptr common) {
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    auto* progress = reinterpret_cast<JpegProgress*>(info->progress);
    JpegError& error = *progress->error;
    if (info->input_scan_number <= error.scans)
        return;
    error.scans = info->input_scan_number;
    std::uint64_t coefficients = 0;
    for (int c = 0; c < info->comps_in_scan; ++c) {
        const jpeg_component_info* component = info->cur_comp_info[c];
        coefficients += std::uint64_t(component->width_in_blocks) * component->height_in_blocks *
                        std::uint64_t(std::max(info->Se - info->Ss + 1, 1));
    }
    if (error.scans > jpegMaximumScans || !progress->budget->take(coefficients * sizeof(JCOEF))) {
        error.overWork = true;
        jpegExit(common);
    }
}

// What libjpeg is handed of the data: a window of fewer bytes than its fast Huffman decoder asks
// for (512 bytes a block of a unit), so that every code goes through the careful one, which warns
// of a code no table holds; the fast one makes a zero of it without a word. The windows lie in
// the data itself: nothing is copied.
constexpr std::size_t jpegWindow = 256;
struct JpegSource {
    jpeg_source_mgr manager;
    Input data;
    std::size_t next = 0;
};
void jpegSourceStart(j_decompress_ptr) {}
void jpegSourceEnd(j_decompress_ptr) {}
boolean jpegFill(j_decompress_ptr info) {
    auto* source = reinterpret_cast<JpegSource*>(info->src);
    if (source->next >= source->data.size()) {
        // As libjpeg's own sources do: an end marker stands in, after a warning.
        static const JOCTET end[] = {0xff, JPEG_EOI};
        WARNMS(info, JWRN_JPEG_EOF);
        source->manager.next_input_byte = end;
        source->manager.bytes_in_buffer = sizeof end;
        return TRUE;
    }
    const std::size_t n = std::min(jpegWindow, source->data.size() - source->next);
    source->manager.next_input_byte = source->data.data() + source->next;
    source->manager.bytes_in_buffer = n;
    source->next += n;
    return TRUE;
}
void jpegSkip(j_decompress_ptr info, long count) {
    auto* source = reinterpret_cast<JpegSource*>(info->src);
    if (count <= 0)
        return;
    const auto n = static_cast<std::size_t>(count);
    if (n <= source->manager.bytes_in_buffer) {
        source->manager.next_input_byte += n;
        source->manager.bytes_in_buffer -= n;
        return;
    }
    const std::size_t beyond = n - source->manager.bytes_in_buffer;
    source->next += std::min(beyond, source->data.size() - source->next);
    source->manager.bytes_in_buffer = 0;
}

// Whether the `count` bytes libjpeg skipped before the marker it has just read are padding:
// zeros, among the 0xff bytes that may fill before any marker. libjpeg counts every byte it skips
// but those fill bytes, and a stuffed 0xff 0x00 (a data byte) as two.
bool skippedOnlyPadding(j_decompress_ptr info, const JpegError& error, unsigned count) {
    const Input data = error.data;
    const JOCTET* after = info->src->next_input_byte;
    // The marker's 0xff, or the end of the data where the stand-in marker was read.
    std::size_t at = after >= data.data() + 2 && after <= data.data() + data.size()
                         ? std::size_t(after - data.data()) - 2
                         : data.size();
    const std::size_t end = at;
    unsigned zeros = 0;
    while (zeros < count && at > 0) {
        const std::uint8_t byte = data[at - 1];
        if (byte == 0xff && at < end && data[at] == 0x00)
            return false;
        if (byte != 0xff && byte != 0x00)
            return false;
        zeros += byte == 0x00;
        --at;
    }
    return zeros >= count;
}

// Trace messages are dropped. A warning means damaged data, which libjpeg would paint over in grey
// and call a picture, unless it is about metadata this decoder has no use for or about bytes around
// complete pixel data: stray bytes between the segments before the first scan, padding before the
// end marker, or an end marker that never came (whether a scan was cut short is told by its own
// warning, or for a progressive picture by the coefficients its scans left unsent). Bytes left
// over inside a scan (before a restart marker) or between scans are what a damaged scan left
// unread. Arithmetic-coded data ends without a warning of its own, so there a missing end stays
// an error.
void jpegMessage(j_common_ptr info, int level) {
    const int code = info->err->msg_code;
    auto& error = *reinterpret_cast<JpegError*>(info->err);
    if (level >= 0 || code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC)
        return;
    if (code == JWRN_EXTRANEOUS_DATA && info->is_decompressor) {
        const auto count = static_cast<unsigned>(info->err->msg_parm.i[0]);
        const int marker = info->err->msg_parm.i[1];
        if (!error.scanning ||
            (marker == JPEG_EOI &&
             skippedOnlyPadding(reinterpret_cast<j_decompress_ptr>(info), error, count)))
            return;
    }
    if (code == JWRN_JPEG_EOF && info->is_decompressor &&
        !reinterpret_cast<j_decompress_ptr>(info)->arith_code) {
        error.endMissing = true;
        return;
    }
    jpegExit(info);
}

// Whether a progressive picture's scans refined every coefficient of every component to its last
// bit: a file cut between two scans leaves some unsent.
bool everyCoefficientSent(const jpeg_decompress_struct& info) {
    if (!info.progressive_mode)
        return true;
    for (int c = 0; c < info.num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (info.coef_bits[c][k] != 0)
                return false;
    return true;
}

}  // namespace

ErrorPtr readJpeg(Input data, ImageHeader& header, std::uint64_t maxPixels,
                  std::shared_ptr<Image>* out) {
    jpeg_decompress_struct info;
    JpegError jerr;
    info.err = jpeg_std_error(&jerr.manager);
    jerr.manager.error_exit = jpegExit;
    jerr.manager.emit_message = jpegMessage;
    // As for PNG: nothing on the stack changes between setjmp and the jump.
    auto buffer = std::make_unique<PixelBuffer>();
    auto& pixels = *buffer;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&info);
        // Without a backing store, libjpeg refuses what would take more than its limit.
        if (jerr.overWork)
            return overWorkBudget("JPEG");
        if (jerr.manager.msg_code == JERR_NO_BACKING_STORE ||
            jerr.manager.msg_code == JERR_OUT_OF_MEMORY)
            return imageError(ImageErrorTooLarge,
                              "The JPEG needs more memory to decode than an image may take.");
        return imageError(ImageErrorCorrupt, "The JPEG data is corrupt.");
    }
    jpeg_create_decompress(&info);
    // A progressive JPEG keeps every coefficient of the picture until its last scan.
    info.mem->max_memory_to_use = static_cast<long>(workLimit(maxPixels));
    JpegSource source{{}, data};
    source.manager.init_source = jpegSourceStart;
    source.manager.fill_input_buffer = jpegFill;
    source.manager.skip_input_data = jpegSkip;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = jpegSourceEnd;
    info.src = &source.manager;
    jerr.data = data;
    jpeg_read_header(&info, TRUE);
    jerr.scanning = true;
    header.width = info.image_width;
    header.height = info.image_height;
    header.bitsPerComponent = info.data_precision;
    header.isCMYK = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    ErrorPtr refused = out ? tooLarge(header.width, header.height, maxPixels) : nullptr;
    if (!out || refused) {
        jpeg_destroy_decompress(&info);
        return refused;
    }
    info.out_color_space = header.isCMYK ? JCS_CMYK : JCS_EXT_RGBA;
    WorkBudget budget(std::uint64_t(header.width) * header.height);
    JpegProgress progress{{}, &jerr, &budget};
    progress.manager.progress_monitor = jpegProgress;
    info.progress = &progress.manager;
    jpeg_start_decompress(&info);
    if (info.output_components != 4)
        jpegExit(reinterpret_cast<j_common_ptr>(&info));
    pixels.resize(std::size_t(header.width) * header.height * 4);
    while (info.output_scanline < info.output_height) {
        JSAMPROW line = pixels.data() + std::size_t(info.output_scanline) * header.width * 4;
        jpeg_read_scanlines(&info, &line, 1);
    }
    if (jerr.endMissing && !everyCoefficientSent(info))
        jpegExit(reinterpret_cast<j_common_ptr>(&info));
    // Adobe writes CMYK inverted; that is what every CMYK JPEG in practice carries.
    if (header.isCMYK) {
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            unsigned k = pixels[i + 3];
            pixels[i] = static_cast<std::uint8_t>(pixels[i] * k / 255);
            pixels[i + 1] = static_cast<std::uint8_t>(pixels[i + 1] * k / 255);
            pixels[i + 2] = static_cast<std::uint8_t>(pixels[i + 2] * k / 255);
            pixels[i + 3] = 0xff;
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    *out = ImageDecoding::made(header, std::move(pixels));
    return nullptr;
}

}  // namespace quarra::imaging
