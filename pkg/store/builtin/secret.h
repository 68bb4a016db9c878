// Stored secrets (users' OAuth token and secret, repositories' private keys) are kept
// encrypted: AES-256-GCM under a 256-bit key that lives outside the database, with a fresh
// random nonce per value and the column's name as associated data (so a value cannot be moved
// to another column unnoticed). The stored form is text:
//
//   "kelpo-aes256gcm:" + base64(nonce[12] + ciphertext + tag[16])
//
// A value without that prefix was written in the clear by an earlier installation and is read
// unchanged (it is protected the next time its row is written). The empty value stays empty.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace kelpo::store::builtin {

class Secrets {
 public:
  static constexpr std::string_view kPrefix = "kelpo-aes256gcm:";
  static constexpr std::size_t kKeySize = 32;

  // The key is the 32 raw bytes.
  static Result<std::shared_ptr<const Secrets>> FromKey(std::string_view key);

  // The protected form of a value of the column (for example "users.user_token").
  Result<std::string> Seal(std::string_view column, std::string_view plain) const;
  // The plain value of a stored one; fails when a protected value does not decrypt with this
  // key (another key, or damaged data).
  Result<std::string> Open(std::string_view column, std::string_view stored) const;

  static bool IsSealed(std::string_view stored) { return stored.starts_with(kPrefix); }

 private:
  explicit Secrets(std::string_view key);
  std::array<unsigned char, kKeySize> key_{};
  // Tells this key from any other in the per-thread cipher contexts.
  uint64_t id_;
};

// Reads a key file: 64 hexadecimal digits (surrounding white space allowed). A file that does
// not exist fails with ErrorKind::NotFound.
Result<std::string> ReadKeyFile(const std::string& path);

// Creates a key file holding a fresh random key, readable and writable by its owner only
// (0600), and returns the key. Fails when the file exists already.
Result<std::string> CreateKeyFile(const std::string& path);

}  // namespace kelpo::store::builtin
