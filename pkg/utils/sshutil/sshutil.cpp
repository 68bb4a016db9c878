#include "utils/sshutil/sshutil.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <vector>

namespace kelpo::utils::sshutil {
namespace {

std::string OpenSSLError(const char* what) {
  char buf[256] = {0};
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

void PutString(std::vector<uint8_t>& out, const uint8_t* data, size_t len) {
  out.push_back(uint8_t(len >> 24));
  out.push_back(uint8_t(len >> 16));
  out.push_back(uint8_t(len >> 8));
  out.push_back(uint8_t(len));
  out.insert(out.end(), data, data + len);
}

// RFC 4251 mpint: big-endian, with a leading zero byte when the top bit is set.
bool PutMpint(std::vector<uint8_t>& out, const BIGNUM* n) {
  std::vector<uint8_t> bytes(size_t(BN_num_bytes(n)));
  if (!bytes.empty() && BN_bn2bin(n, bytes.data()) != int(bytes.size())) return false;
  if (!bytes.empty() && (bytes[0] & 0x80)) bytes.insert(bytes.begin(), 0);
  PutString(out, bytes.data(), bytes.size());
  return true;
}

}  // namespace

Result<PrivateKey> GeneratePrivateKey() {
  // OpenSSL's default generator is seeded from the operating system's random source.
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  if (!raw) return Fail(OpenSSLError("cannot generate RSA key"));
  return PrivateKey{std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free)};
}

std::string MarshalPublicKey(const PublicKey& key) {
  if (!key.key || EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA) return "";
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  std::string out;
  if (EVP_PKEY_get_bn_param(key.key.get(), OSSL_PKEY_PARAM_RSA_N, &n) &&
      EVP_PKEY_get_bn_param(key.key.get(), OSSL_PKEY_PARAM_RSA_E, &e)) {
    static constexpr char kType[] = "ssh-rsa";
    std::vector<uint8_t> wire;
    PutString(wire, reinterpret_cast<const uint8_t*>(kType), sizeof kType - 1);
    if (PutMpint(wire, e) && PutMpint(wire, n)) {
      std::string b64(4 * ((wire.size() + 2) / 3) + 1, '\0');
      int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), wire.data(),
                                int(wire.size()));
      b64.resize(size_t(len));
      out = "ssh-rsa " + b64 + "\n";
    }
  }
  BN_free(n);
  BN_free(e);
  ERR_clear_error();
  return out;
}

std::string MarshalPrivateKey(const PrivateKey& key) {
  if (!key.key || EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  std::string out;
  // The "traditional" form of an RSA key is PKCS #1 under the label RSA PRIVATE KEY.
  if (PEM_write_bio_PrivateKey_traditional(bio, key.key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) == 1) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    if (len > 0) out.assign(data, size_t(len));
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

}  // namespace kelpo::utils::sshutil
