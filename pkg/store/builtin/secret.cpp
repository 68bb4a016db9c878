/*
 * Encrypts single column values with AES-256-GCM and reads or creates the file holding the key.
 * Seal produces a prefix followed by the Base64 of nonce, ciphertext and tag, and Open takes that
 * apart again. The column name is authenticated with the value, so a value copied into another
 * column does not open. Decryption reuses one context per thread, matched to its Secrets object by
 * id.
 */
#include "store/builtin/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/encoding/base64.h"
#include "platform/encoding/text.h"

namespace kelpo::store::builtin {
namespace {

// 12 bytes is the default nonce length of GCM in OpenSSL, so no call sets it.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

bool decodeBase64(std::string_view text, std::string& out) {
  auto bytes = platform::encoding::Base64Decode(text);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once: an implicit fetch on every call costs a provider lookup.
const EVP_CIPHER* aes256gcm() {
  // Kept for the life of the process; if the fetch fails, the library's built-in cipher is used
  // instead.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher != nullptr ? cipher : EVP_aes_256_gcm();
}

Error cannotDecrypt(std::string_view column) {
  return Error("datastore: the stored " + std::string(column) +
               " does not decrypt with the secret key (wrong key file, or damaged value)");
}

}  // namespace

namespace {

// Starts at 1 because 0 marks an empty cache entry. A counter is used and not the object's
// address, which a later object could receive again with another key.
std::atomic<uint64_t> next_secrets_id{1};

// A decryption context of this thread with a key already set up (the key schedule is the
// costly part of starting one): every user read opens two values.
EVP_CIPHER_CTX* openContext(uint64_t id, const unsigned char* key) {
  struct Cached {
    uint64_t id = 0;
    CtxPtr ctx{nullptr, EVP_CIPHER_CTX_free};
  };
  // One context per thread needs no lock. A thread that alternates between two Secrets objects
  // sets the key up again at each change.
  thread_local Cached cached;
  if (cached.id != id || !cached.ctx) {
    // Cleared first, so that a failure below leaves the entry marked as empty.
    cached.id = 0;
    cached.ctx.reset(EVP_CIPHER_CTX_new());
    if (!cached.ctx ||
        EVP_DecryptInit_ex(cached.ctx.get(), aes256gcm(), nullptr, key, nullptr) != 1) {
      cached.ctx.reset();
      return nullptr;
    }
    cached.id = id;
  }
  return cached.ctx.get();
}

}  // namespace

// Copies kKeySize bytes without looking at the length; FromKey checks it beforehand.
Secrets::Secrets(std::string_view key) : id_(next_secrets_id++) {
  std::memcpy(key_.data(), key.data(), kKeySize);
}

Result<std::shared_ptr<const Secrets>> Secrets::FromKey(std::string_view key) {
  if (key.size() != kKeySize) {
    return Fail("datastore: the secret key must be " + std::to_string(kKeySize) + " bytes, not " +
                std::to_string(key.size()));
  }
  return std::shared_ptr<const Secrets>(new Secrets(key));
}

Result<std::string> Secrets::Seal(std::string_view column, std::string_view plain) const {
  // An empty value stays empty in the table, without prefix or nonce.
  if (plain.empty()) return std::string();
  // Layout: nonce, ciphertext, tag. A text of 5 bytes takes 12 + 5 + 16 = 33 bytes, which become
  // 44 Base64 characters after the prefix.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  auto* body = nonce + kNonceSize;
  // A fresh nonce for every call: GCM loses its protection when one repeats under the same key.
  // Sealing the same text twice therefore gives different results.
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail("datastore: no random nonce for a secret");
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: key and nonce, then the column name with a null output, which makes it
  // authenticated but not encrypted, then the text. The tag can be fetched only after the final
  // step.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), aes256gcm(), nullptr, key_.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(column.data()),
                        static_cast<int>(column.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) == 1;
  if (!ok) return Fail("datastore: cannot encrypt a secret");
  return std::string(kPrefix) + platform::encoding::Base64Encode(out);
}

Result<std::string> Secrets::Open(std::string_view column, std::string_view stored) const {
  // Values stored without encryption are returned as they are.
  if (!IsSealed(stored)) return std::string(stored);
  std::string raw;
  if (!decodeBase64(stored.substr(kPrefix.size()), raw) || raw.size() < kNonceSize + kTagSize) {
    return Fail(cannotDecrypt(column));
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* body = nonce + kNonceSize;
  std::size_t body_len = raw.size() - kNonceSize - kTagSize;
  std::string plain(body_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  EVP_CIPHER_CTX* ctx = openContext(id_, key_.data());
  int len = 0;
  unsigned char tag[kTagSize];
  std::memcpy(tag, body + body_len, kTagSize);
  // Passing only the nonce keeps the cipher and key that openContext set. The text is already in
  // plain before the tag is checked in the final step, so it must not be returned unless that
  // succeeds.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(column.data()),
                        static_cast<int>(column.size())) == 1 &&
      EVP_DecryptUpdate(ctx, out, &len, body, static_cast<int>(body_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  if (!ok) return Fail(cannotDecrypt(column));
  return plain;
}

Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file gets its own error kind, so a caller can tell it from an unreadable one.
    if (errno == ENOENT) {
      return Fail("datastore: the secret key file " + path + " does not exist",
                  ErrorKind::NotFound);
    }
    return Fail("datastore: cannot read the secret key file " + path + ": " + std::strerror(errno));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // Surrounding blanks are dropped, among them the newline CreateKeyFile writes.
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  std::optional<std::string> key;
  if (text.size() == 2 * Secrets::kKeySize) key = platform::encoding::HexDecode(text);
  if (!key) {
    return Fail("datastore: the secret key file " + path +
                " does not hold a 256-bit key as 64 hexadecimal digits");
  }
  return *key;
}

Result<std::string> CreateKeyFile(const std::string& path) {
  unsigned char key[Secrets::kKeySize];
  if (RAND_bytes(key, sizeof key) != 1) return Fail("datastore: no random bytes for a secret key");
  std::string text = platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  text.push_back('\n');
  // O_EXCL makes the call fail if the file exists, so a key in use is not overwritten; values
  // sealed with it would be lost. Mode 0600 limits access to the owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail("datastore: cannot create the secret key file " + path + ": " +
                std::strerror(errno));
  }
  // A short write counts as failure, and fsync makes sure the key has been flushed before anything
  // is sealed with it.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // Saved because close and unlink may change errno before the message is built.
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return Fail("datastore: cannot write the secret key file " + path + ": " +
                std::strerror(saved));
  }
  // Returns the raw bytes, not the hexadecimal text, just as ReadKeyFile does.
  return std::string(reinterpret_cast<char*>(key), sizeof key);
}

}  // namespace kelpo::store::builtin
