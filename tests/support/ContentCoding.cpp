/*
 * Produces HTTP reply bodies in gzip, brotli, zstd and gzip applied twice, by streaming input
 * through each library's encoder into a growing string. The public entry points pass code() either
 * real text or a count of "0" bytes, and code() picks the encoder. Each encoder hands feed() a
 * callback that takes one block and a flag marking the last one, so the same loop serves short
 * bodies and very long runs of zeros. loaderDecodes() asks the libcurl in use which of these
 * codings it was built to undo.
 */
#include "support/ContentCoding.h"

#include <brotli/encode.h>
#include <curl/curl.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace quarra::test {
namespace {

// Feeds `length` bytes to `coder` a block at a time: `plain` itself, or as many "0"s.
using Coder = std::function<void(std::string_view block, bool last)>;

// With zeros == 0 the text goes over in one call marked last, even when it is empty, so the
// encoder still closes its stream. Otherwise `plain` is ignored and one 1 MiB buffer of '0' is
// reused: 2.5 MiB of zeros gives calls of 1 MiB, 1 MiB and 0.5 MiB, and only the third has last
// set.
void feed(const Coder& coder, std::string_view plain, std::uint64_t zeros) {
    if (zeros == 0) {
        coder(plain, true);
        return;
    }
    const std::string block(1 << 20, '0');
    while (zeros > 0) {
        std::uint64_t n = std::min<std::uint64_t>(zeros, block.size());
        zeros -= n;
        coder(std::string_view(block.data(), n), zeros == 0);
    }
}

std::string gzip(std::string_view plain, std::uint64_t zeros) {
    z_stream z{};
    // Window bits 15 + 16 make zlib wrap the deflate stream in a gzip header and trailer; memory
    // level 9 and best compression keep the bombs small.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    char buffer[64 * 1024];
    feed(
        [&](std::string_view block, bool last) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
            z.avail_in = static_cast<uInt>(block.size());
            int result;
            // Runs again while deflate filled the whole 64 KiB buffer, since more output may be
            // pending, and on the last block until Z_STREAM_END, so the trailer is written.
            do {
                z.next_out = reinterpret_cast<Bytef*>(buffer);
                z.avail_out = sizeof buffer;
                result = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                out.append(buffer, sizeof buffer - z.avail_out);
            } while (z.avail_out == 0 || (last && result != Z_STREAM_END));
        },
        plain, zeros);
    deflateEnd(&z);
    return out;
}

std::string brotli(std::string_view plain, std::uint64_t zeros) {
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
    std::string out;
    feed(
        [&](std::string_view block, bool last) {
            std::size_t availableIn = block.size();
            auto nextIn = reinterpret_cast<const std::uint8_t*>(block.data());
            BrotliEncoderOperation operation =
                last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
            // No output buffer is passed (availableOut 0, nullptr), so the encoder keeps what it
            // produces and BrotliEncoderTakeOutput hands it over each round. The loop ends once
            // the block is consumed and nothing is held back, and on the last block only once the
            // stream is finished.
            do {
                std::size_t availableOut = 0;
                if (!BrotliEncoderCompressStream(state, operation, &availableIn, &nextIn,
                                                 &availableOut, nullptr, nullptr))
                    throw std::runtime_error("brotli failed");
                std::size_t size = 0;
                const std::uint8_t* output = BrotliEncoderTakeOutput(state, &size);
                out.append(reinterpret_cast<const char*>(output), size);
            } while (availableIn > 0 || BrotliEncoderHasMoreOutput(state) ||
                     (last && !BrotliEncoderIsFinished(state)));
        },
        plain, zeros);
    BrotliEncoderDestroyInstance(state);
    return out;
}

std::string zstd(std::string_view plain, std::uint64_t zeros) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    std::string out;
    // Sized to zstd's recommended output chunk; each round's output is copied out before the
    // buffer is reused.
    std::string buffer(ZSTD_CStreamOutSize(), '\0');
    feed(
        [&](std::string_view block, bool last) {
            ZSTD_inBuffer in{block.data(), block.size(), 0};
            ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
            std::size_t left;
            do {
                ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
                // With ZSTD_e_end the return is the number of bytes still to flush, so the last
                // block loops until it reaches 0; with ZSTD_e_continue it loops only until all
                // input is consumed.
                left = ZSTD_compressStream2(context, &output, &in, mode);
                if (ZSTD_isError(left))
                    throw std::runtime_error("zstd failed");
                out.append(buffer.data(), output.pos);
            } while (last ? left != 0 : in.pos < in.size);
        },
        plain, zeros);
    ZSTD_freeCCtx(context);
    return out;
}

std::string code(ContentCoding coding, std::string_view plain, std::uint64_t zeros) {
    switch (coding) {
        case ContentCoding::Gzip:
            return gzip(plain, zeros);
        case ContentCoding::Brotli:
            return brotli(plain, zeros);
        case ContentCoding::Zstd:
            return zstd(plain, zeros);
        case ContentCoding::StackedGzip:
            // The inner gzip sees the text or zeros and the outer one sees its output, so the body
            // matches the header "gzip, gzip", which lists codings in the order they were applied.
            return gzip(gzip(plain, zeros), 0);
    }
    // Reached only for values outside the enum.
    return {};
}

}  // namespace

const char* contentEncoding(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::Gzip:
            return "gzip";
        case ContentCoding::Brotli:
            return "br";
        case ContentCoding::Zstd:
            return "zstd";
        case ContentCoding::StackedGzip:
            return "gzip, gzip";
    }
    return "";
}

bool loaderDecodes(ContentCoding coding) {
    // CURLVERSION_NOW reports the libcurl linked at run time, so the answer follows the library
    // actually loaded.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    switch (coding) {
        case ContentCoding::Brotli:
            return (info->features & CURL_VERSION_BROTLI) != 0;
        case ContentCoding::Zstd:
            return (info->features & CURL_VERSION_ZSTD) != 0;
        // Gzip and StackedGzip both need only zlib support.
        default:
            return (info->features & CURL_VERSION_LIBZ) != 0;
    }
}

std::string encoded(ContentCoding coding, std::string_view plain) {
    return code(coding, plain, 0);
}

// A nonzero length takes the zeros path; a length of 0 falls back to coding the empty text.
std::string bomb(ContentCoding coding, std::uint64_t length) {
    return code(coding, {}, length);
}

}  // namespace quarra::test
