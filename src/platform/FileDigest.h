#pragma once
// Digests of whole files, read from a descriptor the caller opened (and checked) itself.
#include <filesystem>
#include <string>

#include "platform/FileDescriptor.h"
#include "quarra/Result.h"

namespace quarra::files {

// The SHA-256 (lower-case hex) of what `fd` reads from where it stands to its end; `path` only
// names the file in an error. Reads in blocks, so a file of any size costs a fixed buffer: a
// caller with a large file runs it off the main thread.
Result<std::string> sha256Hex(const FileDescriptor& fd, const std::filesystem::path& path);

}  // namespace quarra::files
