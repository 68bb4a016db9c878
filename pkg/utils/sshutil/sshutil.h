// RSA key pairs for repository deploy keys: generation, the one-line authorized-keys form of
// the public key, and the PKCS #1 PEM form of the private key.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "platform/error/error.h"

namespace kelpo::utils::sshutil {

// An RSA key held by OpenSSL. A PrivateKey also carries its public half.
struct PublicKey {
  std::shared_ptr<EVP_PKEY> key;
};
struct PrivateKey {
  std::shared_ptr<EVP_PKEY> key;
  PublicKey Public() const { return PublicKey{key}; }
};

// A new 2048-bit RSA key drawn from the system's secure random source.
Result<PrivateKey> GeneratePrivateKey();

// "ssh-rsa", a blank, the base64 of the key's SSH wire encoding and a line feed; "" when the
// key is not an RSA key.
std::string MarshalPublicKey(const PublicKey& key);

// One PEM block "RSA PRIVATE KEY" holding the PKCS #1 DER encoding; "" when the key cannot be
// encoded.
std::string MarshalPrivateKey(const PrivateKey& key);

}  // namespace kelpo::utils::sshutil
