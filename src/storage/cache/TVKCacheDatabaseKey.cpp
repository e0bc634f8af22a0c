/*
 * Turns a passphrase into the raw key text for a database file, using the salt stored in the
 * file's first 16 bytes and PBKDF2-HMAC-SHA1. Each derived key is cached per path, together with
 * its salt and a SHA-256 digest of its passphrase, so the costly derivation runs again only when
 * either of them changes. forgetDerivedKeys() empties that cache.
 */
#include "storage/cache/TVKCacheDatabaseKey.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>

#include "platform/Files.h"

namespace quarra {

namespace {

// The engine's (version 3) defaults for a passphrase.
constexpr int kSaltLength = 16;
constexpr int kKeyLength = 32;
constexpr int kDerivationRounds = 64000;

using Salt = std::array<unsigned char, kSaltLength>;
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Holds a digest of the passphrase rather than the passphrase itself. An entry is reused only when
// both the digest and the salt match.
struct DerivedKey {
    Digest passphraseDigest;
    Salt salt;
    std::string keyText;
};

std::mutex& keysMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, DerivedKey>& derivedKeys() {
    // Never destroyed: a cache may still be opened on another thread while the process exits.
    static auto& keys = *new std::map<std::string, DerivedKey>();
    return keys;
}

// Empty when the file cannot be opened (links are refused) or is shorter than the 16 salt bytes.
std::optional<Salt> readSalt(const std::filesystem::path& path) {
    auto fd = files::open(path, files::Access::Read, files::Links::Refuse);
    if (!fd) {
        return std::nullopt;
    }
    Salt salt{};
    ssize_t got = ::pread(fd->get(), salt.data(), salt.size(), 0);
    if (got != static_cast<ssize_t>(salt.size())) {
        return std::nullopt;
    }
    return salt;
}

// Uppercase, two digits per byte: 0x3A gives "3A", so the 32-byte key gives 64 characters.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace

std::string TVKCacheDatabaseKey::keyForDatabase(const std::filesystem::path& path,
                                                const std::string& passphrase) {
    auto salt = readSalt(path);
    // With no readable salt, such as a file not yet made, the passphrase goes back unchanged.
    if (!salt) {
        return passphrase;
    }
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(),
           digest.data());
    {
        std::lock_guard lock(keysMutex());
        auto found = derivedKeys().find(path.string());
        if (found != derivedKeys().end() && found->second.salt == *salt &&
            CRYPTO_memcmp(found->second.passphraseDigest.data(), digest.data(), digest.size()) ==
                0) {
            return found->second.keyText;
        }
    }
    std::array<unsigned char, kKeyLength> key{};
    // If derivation fails, the passphrase is returned just as it is when there is no salt.
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt->data(),
                          kSaltLength, kDerivationRounds, EVP_sha1(), kKeyLength,
                          key.data()) != 1) {
        return passphrase;
    }
    // This gives x' plus 64 hex digits plus ', 67 characters in all.
    std::string keyText = "x'" + hex(key.data(), key.size()) + "'";
    OPENSSL_cleanse(key.data(), key.size());
    // The lock is not held while deriving, so two threads may derive the same key. Both write
    // identical text.
    std::lock_guard lock(keysMutex());
    derivedKeys()[path.string()] = DerivedKey{digest, *salt, keyText};
    return keyText;
}

void TVKCacheDatabaseKey::forgetDerivedKeys() {
    std::lock_guard lock(keysMutex());
    derivedKeys().clear();
}

}  // namespace quarra
