/*
 * Encrypts and decrypts the signed-in user's files and byte buffers with a per-user key kept in
 * the keychain, and encrypts user names with an RSA public key shipped as a bundle resource. A
 * single instance, built once, sweeps partial files left by an earlier process and then loads the
 * RSA key. Key lookups go through currentUsername, which needs both a signed-in session and a
 * matching stored user name. Streamed copies open the source and fetch the key on the calling
 * thread, do the copy on a global queue, and report to the handler on the main queue. Buffer
 * methods run synchronously and return their error.
 */
#include "storage/crypt/TVKQuarraCryptManager.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <mutex>

#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/Files.h"
#include "quarra/Bundle.h"
#include "quarra/Dispatch.h"
#include "quarra/TVKErrors.h"
#include "storage/crypt/FCDecryptor.h"
#include "storage/crypt/FCEncryptor.h"
#include "storage/crypt/KeychainItemStoreCrypt.h"
#include "storage/crypt/TVKCryptFiles.h"
#include "storage/crypt/TVKCryptStream.h"
#include "platform/Hex.h"

namespace quarra {
namespace fs = std::filesystem;

namespace {

// The error carries a localized description when one is given, or empty text when not, plus an
// optional underlying error.
ErrorPtr cryptError(long code, const char* description = nullptr, ErrorPtr underlying = nullptr) {
    std::string text = description ? Bundle::sdk().localizedString(description) : std::string();
    return Error::make(TVKCryptographyErrorDomain, code, std::string_view(text),
                       std::move(underlying));
}

// A null handler is skipped; otherwise the handler and the error are captured by value into the
// main-queue block.
void callOnMain(const TVKQuarraCryptManager::Handler& handler, ErrorPtr error) {
    if (handler) {
        DispatchQueue::main()->async([handler, error] { handler(error); });
    }
}

// The text of the errno behind a platform file error.
int errnoOf(const ErrorPtr& error) {
    // A POSIX-domain error yields its own code; a null error, or one from any other domain, yields
    // EIO, so callers always get some errno.
    return error && error->domain() == PosixErrorDomain ? static_cast<int>(error->code()) : EIO;
}

// Views the same bytes as characters without copying; the view is valid only while the bytes it
// points to live.
std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads an RSA public key in either DER form: SubjectPublicKeyInfo or PKCS#1 RSAPublicKey.
EVP_PKEY* decodePublicKey(const Bytes& der) {
    // The decoder writes into key only on success. On any failure, including a context that could
    // not be made, the function returns null. The decoder is freed on both paths.
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(
        &key, "DER", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    const unsigned char* data = der.data();
    std::size_t size = der.size();
    if (!decoder || OSSL_DECODER_from_data(decoder, &data, &size) != 1) {
        TVK_LOG_ERROR(
            "Unexpected error from SecKeyCreateWithData:the key is not a DER-encoded RSA "
            "public key");
        key = nullptr;
    }
    OSSL_DECODER_CTX_free(decoder);
    return key;
}

}  // namespace

// Deleter that releases an OpenSSL key when its owning pointer lets go of it.
void TVKQuarraCryptManager::FreeKey::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

TVKQuarraCryptManager& TVKQuarraCryptManager::sharedInstance() {
    // Created on first use, which C++ guarantees happens once across threads, and never destroyed.
    static TVKQuarraCryptManager* instance = new TVKQuarraCryptManager();
    return *instance;
}

TVKQuarraCryptManager::TVKQuarraCryptManager() {
    // Before this process starts copies of its own: what a crashed one left may be plaintext.
    cryptfiles::sweepPartialFiles();
    // Without the resource, or when it fails to decode, the RSA key stays empty and RSAEncryptData
    // returns nullopt.
    if (auto der = Bundle::sdk().resourceData("rsa_public_key.der")) {
        rsaPublicKey_ = Bytes(der->begin(), der->end());
        rsaKey_.reset(decodePublicKey(*rsaPublicKey_));
    }
}

// --- Keys

std::optional<std::string> TVKQuarraCryptManager::currentUsername() {
    // The session's user, and only while the stored user name is that user's: after a restore
    // that failed at start-up the name is stored but nobody is signed in, and a session whose
    // stored name was replaced no longer belongs to the keychain's user.
    auto user = TVKQuarraAuthManager::sharedInstance().currentUser();
    if (!user) {
        return std::nullopt;
    }
    auto username = TVKQuarraConfigurationManager::sharedInstance().currentUsername();
    // An empty stored name counts as no name.
    if (!username || username->empty() || *username != user->username()) {
        return std::nullopt;
    }
    return username;
}

ErrorPtr TVKQuarraCryptManager::generateFileEncryptionKeyForUsernameIfNeeded(
    const std::string& username) {
    // Two sign-ins at once must not both find no key and store different ones: the first key
    // could already encrypt files when the second replaced it.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Under the mutex, the read and any store act as one step; stored is a read result whose value
    // may still be empty.
    auto stored = KeychainItemStoreCrypt::getFileEncryptionKeyForUsername(username);
    if (stored && *stored)
        return nullptr;
    // A new key is stored only after a successful read finds none. A failed read returns its error
    // and stores nothing, so an unreadable key is never replaced.
    ErrorPtr error =
        stored ? KeychainItemStoreCrypt::setFileEncryptionKeyForUsername(username) : stored.error();
    if (error) {
        TVK_LOG_ERROR("Could not make sure of a file-encryption key: " + error->description());
    }
    return error;
}

Result<std::string> TVKQuarraCryptManager::getFileEncryptionKey() const {
    auto username = currentUsername();
    if (!username) {
        // Without a signed-in user and a matching stored name, the call fails before the keychain
        // is read.
        return cryptError(TVKCryptographyNotSignedInErrorCode);
    }
    auto key = KeychainItemStoreCrypt::getFileEncryptionKeyForUsername(*username);
    // A missing key and a failed read both give the no-key code.
    if (!key || !*key) {
        return cryptError(TVKCryptographyNoKeyErrorCode, nullptr, key.error());
    }
    return std::move(**key);
}

Result<std::string> TVKQuarraCryptManager::getDatabaseEncryptionKey() const {
    // The database uses the same per-user key as the files.
    return getFileEncryptionKey();
}

// --- Streaming copies

void TVKQuarraCryptManager::createEncryptedFileAtPath(const fs::path& path,
                                                      const fs::path& sourcePath,
                                                      const Json& attributes, Handler handler) {
    // These three wrappers write to a separate path, so copy is told the work is not in place;
    // only encryptFileAtPath passes the same path as both source and target.
    copy(path, sourcePath, attributes, true, false, std::move(handler));
}

void TVKQuarraCryptManager::createDecryptedFileAtPath(const fs::path& path,
                                                      const fs::path& sourcePath,
                                                      const Json& attributes, Handler handler) {
    copy(path, sourcePath, attributes, false, false, std::move(handler));
}

void TVKQuarraCryptManager::createFileAtPath(const fs::path& path, const fs::path& sourcePath,
                                             const Json& attributes, bool encrypt,
                                             Handler handler) {
    copy(path, sourcePath, attributes, encrypt, false, std::move(handler));
}

void TVKQuarraCryptManager::encryptFileAtPath(const fs::path& path, const Json& attributes,
                                              Handler handler) {
    copy(path, path, attributes, true, true, std::move(handler));
}

void TVKQuarraCryptManager::copy(fs::path path, fs::path sourcePath, const Json& attributes,
                                 bool encrypt, bool inPlace, Handler handler) {
    if (inPlace) {
        // The plaintext must not survive under another name: through a symbolic link the real
        // file is encrypted (the link stays), and a file with a second hard link is refused, as
        // replacing one name would leave the plaintext under the other.
        std::error_code ec;
        // canonical resolves every symbolic link, so lstat then sees the real file; a path that
        // does not exist fails here.
        fs::path real = fs::canonical(path, ec);
        struct stat info;
        if (ec || ::lstat(real.c_str(), &info) != 0 ||
            (S_ISREG(info.st_mode) && info.st_nlink > 1)) {
            return callOnMain(handler,
                              cryptError(TVKCryptographyInvalidFileErrorCode, "Invalid file path"));
        }
        // From here on, both reading and writing use the resolved path.
        path = sourcePath = real;
    }
    auto opened = cryptfiles::openSource(sourcePath);
    if (!opened) {
        return callOnMain(handler, opened.error());
    }
    // The open descriptor is held through a shared pointer so the queued block can carry it and
    // move it into the copy.
    auto source = std::make_shared<cryptfiles::FileDescriptor>(std::move(opened).value());
    struct stat from, to;
    // For a copy to another path, the target is refused when it is the same file as the source
    // (same device and inode), since writing it would destroy the data being read. A target that
    // does not exist yet passes this test.
    if (!inPlace && ::fstat(source->get(), &from) == 0 && ::stat(path.c_str(), &to) == 0 &&
        from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
        return callOnMain(handler,
                          cryptError(TVKCryptographyInvalidFileErrorCode, "Invalid file path"));
    }
    // The key is read before queuing, so a missing key is reported without any file work.
    auto key = getFileEncryptionKey();
    if (!key) {
        return callOnMain(handler, key.error());
    }
    // mode stays nullopt when the attributes give no permissions, and is passed to
    // cryptfiles::copy as it is.
    std::optional<mode_t> mode = posixPermissions(attributes);
    DispatchQueue::global()->async([=, key = std::move(*key)] {
        // In place, the file must be on disk whole before it replaces the only copy of the data.
        ErrorPtr failure = cryptfiles::copy(std::move(*source), path, key, encrypt, inPlace, mode);
        if (failure) {
            TVK_LOG_ERROR(
                "Error creating file:" + path.string() + " from file:" + sourcePath.string() +
                " encrypting:" + std::to_string(encrypt) + " error:" + failure->description());
        } else {
            TVK_LOG_DEBUG("Finished creating file:" + path.string() + " from file:" +
                          sourcePath.string() + " encrypting:" + std::to_string(encrypt));
        }
        // Success and failure both reach the handler on the main queue.
        callOnMain(handler, failure);
    });
}

// --- Bytes to a file, a file to bytes

ErrorPtr TVKQuarraCryptManager::createEncryptedFileAtPath(const fs::path& path,
                                                          std::optional<ByteView> contents,
                                                          const Json& attributes) {
    return createFileAtPath(path, contents, attributes, true);
}

ErrorPtr TVKQuarraCryptManager::createDecryptedFileAtPath(const fs::path& path,
                                                          std::optional<ByteView> contents,
                                                          const Json& attributes) {
    return createFileAtPath(path, contents, attributes, false);
}

ErrorPtr TVKQuarraCryptManager::createFileAtPath(const fs::path& path,
                                                 std::optional<ByteView> contents,
                                                 const Json& attributes, bool encrypt) {
    long failedCode = encrypt ? TVKCryptographyEncryptionFailedErrorCode
                              : TVKCryptographyDecryptionFailedErrorCode;
    // Absent contents fail with the code for the requested direction; contents that are present
    // but zero-length go on to encryption or decryption.
    if (!contents) {
        return cryptError(failedCode, "Empty contents");
    }
    auto key = getFileEncryptionKey();
    if (!key) {
        return key.error();
    }
    // Encryption is given the AES-256 settings; decryption is given only the data and the key.
    auto result = encrypt ? FCEncryptor::encryptData(*contents, kFCCryptorAES256Settings, *key)
                          : FCDecryptor::decryptData(*contents, *key);
    if (!result) {
        return cryptError(
            failedCode,
            encrypt ? "A data encryption error occurred" : "A data decryption error occurred",
            result.error());
    }
    // Without a permissions attribute, the file is made readable and writable by its owner only.
    mode_t mode = posixPermissions(attributes).value_or(0600);
    // Listed in the journal while it exists (by an absolute path, for a later process): a kill
    // mid-write leaves no partial copy beside the host's file past the next launch.
    std::error_code noPath;
    const fs::path target = fs::absolute(path, noPath);
    if (noPath) {
        return cryptfiles::fileError(cryptfiles::kSaveFailed, noPath.value());
    }
    // The AtomicFile's own error, a failed write and a failed commit are checked in that order,
    // and each later step runs only if the earlier ones succeeded.
    AtomicFile output(target, cryptfiles::partialFileJournal());
    ErrorPtr writeError = output.error();
    if (!writeError) {
        writeError = output.write(asText(*result));
    }
    if (!writeError) {
        writeError = output.commit(mode);
    }
    if (writeError) {
        // Every write failure is reported as a save failure, carrying the errno that errnoOf draws
        // from it.
        return cryptfiles::fileError(cryptfiles::kSaveFailed, errnoOf(writeError));
    }
    return nullptr;
}

Result<Bytes> TVKQuarraCryptManager::decryptContentsAtPath(const fs::path& path) {
    // true means the file on disk is encrypted, so it is decrypted; encryptContentsAtPath passes
    // false.
    return contentsAtPath(path, true);
}

Result<Bytes> TVKQuarraCryptManager::encryptContentsAtPath(const fs::path& path) {
    return contentsAtPath(path, false);
}

Result<Bytes> TVKQuarraCryptManager::contentsAtPath(const fs::path& path, bool encrypted) {
    auto key = getFileEncryptionKey();
    if (!key) {
        return key.error();
    }
    // The caller's own document, as large as it is: only a regular file is read.
    auto contents = files::read(path, std::numeric_limits<std::uint64_t>::max());
    if (!contents) {
        return cryptfiles::fileError(cryptfiles::kReadFailed, errnoOf(contents.error()));
    }
    // Both the whole file and its transformed copy are held in memory before the result is
    // returned.
    auto result =
        encrypted ? FCDecryptor::decryptData(asBytes(*contents), *key)
                  : FCEncryptor::encryptData(asBytes(*contents), kFCCryptorAES256Settings, *key);
    if (!result) {
        return encrypted ? cryptError(TVKCryptographyDecryptionFailedErrorCode,
                                      "A data decryption error occurred", result.error())
                         : cryptError(TVKCryptographyEncryptionFailedErrorCode,
                                      "A data encryption error occurred", result.error());
    }
    return result;
}

// --- Streams

std::shared_ptr<TVKCryptStream> TVKQuarraCryptManager::streamFromEncryptedFileAtPath(
    const fs::path& path) {
    return std::make_shared<TVKCryptStream>(path, false);
}

std::shared_ptr<TVKCryptStream> TVKQuarraCryptManager::encryptionStreamForFileAtPath(
    const fs::path& path) {
    return std::make_shared<TVKCryptStream>(path, true);
}

// --- User names

std::optional<std::string> TVKQuarraCryptManager::encryptedUsername(const std::string& username) {
    auto stored = KeychainItemStoreCrypt::getEncryptedUsernameForUsername(username);
    if (!stored)
        return std::nullopt;  // unreadable: never replaced by a new one
    // A stored value is returned as it is, so a name is RSA-encrypted only while the store has
    // none for it.
    if (*stored)
        return std::move(*stored);
    // Encrypting needs the bundle's RSA key; without it, no name is produced or stored.
    auto encrypted = RSAEncryptData(asBytes(username));
    if (!encrypted) {
        return std::nullopt;
    }
    // The ciphertext is kept and returned as hex text.
    std::string hex = hexString(*encrypted);
    if (ErrorPtr error = KeychainItemStoreCrypt::setEncryptedUsername(hex, username)) {
        // The name stays usable; the next call encrypts it again.
        TVK_LOG_ERROR("Could not store the encrypted user name: " + error->description());
    }
    return hex;
}

std::optional<Bytes> TVKQuarraCryptManager::RSAEncryptData(std::optional<ByteView> data) const {
    if (!data || !rsaKey_) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, rsaKey_.get(), nullptr), &EVP_PKEY_CTX_free);
    // Each chunk encrypts to one block the size of the key in bytes, with 11 bytes of it reserved
    // for padding. For example, a 2048-bit key gives 256-byte blocks and 245-byte chunks, so 500
    // bytes of input become three blocks (245, 245 and 10 bytes in) and 768 bytes out.
    const std::size_t blockSize = static_cast<std::size_t>(EVP_PKEY_get_size(rsaKey_.get()));
    const std::size_t chunkSize = blockSize - 11;  // room for PKCS#1 v1.5 padding
    // A key too small to leave room for data past the padding is refused, and so is a context that
    // fails to set up.
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 || blockSize <= 11) {
        TVK_LOG_ERROR("Unexpected error from SecKeyEncrypt status=:-1");
        return std::nullopt;
    }
    Bytes result;
    ByteView rest = *data;
    // The do-while runs at least once, so empty input still yields one encrypted block.
    do {
        ByteView chunk = rest.first(std::min(rest.size(), chunkSize));
        std::size_t start = result.size();
        // produced starts as the room available and is set to the number of bytes written.
        // Anything other than a full block counts as failure, which keeps the output a plain run
        // of fixed-size blocks.
        std::size_t produced = blockSize;
        result.resize(start + blockSize);
        if (EVP_PKEY_encrypt(context.get(), result.data() + start, &produced, chunk.data(),
                             chunk.size()) != 1 ||
            produced != blockSize) {
            TVK_LOG_ERROR("Unexpected error from SecKeyEncrypt status=:-1");
            return std::nullopt;
        }
        rest = rest.subspan(chunk.size());
    } while (!rest.empty());
    return result;
}

}  // namespace quarra
