/*
 * Computes the SHA-256 of a file through OpenSSL's EVP interface. It reads the caller's descriptor
 * in 64 KiB blocks from its current offset to end of file and returns the digest as hex text.
 */
#include "platform/FileDigest.h"

#include <errno.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <span>
#include <vector>

#include "platform/Files.h"
#include "platform/Hex.h"

namespace quarra::files {

Result<std::string> sha256Hex(const FileDescriptor& fd, const std::filesystem::path& path) {
    // The context is freed by EVP_MD_CTX_free on every return path, including the early error
    // returns.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // Failure to allocate or initialise the digest has no errno, so it is reported as ENOMEM.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return posixError(ENOMEM, "cannot digest " + path.string());
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried instead of failing the digest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return posixError(errno, "cannot read " + path.string());
        if (n == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return posixError(ENOMEM, "cannot digest " + path.string());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return posixError(ENOMEM, "cannot digest " + path.string());
    // For SHA-256, length comes back as 32, which gives 64 hex characters.
    return hexString(std::span<const std::uint8_t>(digest, length));
}

}  // namespace quarra::files
