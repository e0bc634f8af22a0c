#pragma once
// Reply bodies in the content codings a server may send, and bombs in each: a few bytes on the
// wire that decode to far more.
#include <cstdint>
#include <string>
#include <string_view>

namespace quarra::test {

enum class ContentCoding { Gzip, Brotli, Zstd, StackedGzip };

// The Content-Encoding value a reply in `coding` names.
const char* contentEncoding(ContentCoding coding);
// Whether the loader undoes `coding` (zstd only when its library was built with it).
bool loaderDecodes(ContentCoding coding);
std::string encoded(ContentCoding coding, std::string_view plain);
// `length` bytes of "0", coded; made a megabyte at a time, so a bomb of any size costs no memory.
std::string bomb(ContentCoding coding, std::uint64_t length);

}  // namespace quarra::test
