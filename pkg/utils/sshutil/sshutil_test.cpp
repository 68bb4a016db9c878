#include "utils/sshutil/sshutil.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelpo::utils::sshutil {
namespace {

std::vector<uint8_t> Base64Decode(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          int(text.size()));
  EXPECT_GE(n, 0);
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

// Reads one length-prefixed field of the SSH wire encoding.
std::vector<uint8_t> Field(const std::vector<uint8_t>& wire, size_t& pos) {
  EXPECT_LE(pos + 4, wire.size());
  size_t len = (size_t(wire[pos]) << 24) | (size_t(wire[pos + 1]) << 16) |
               (size_t(wire[pos + 2]) << 8) | wire[pos + 3];
  pos += 4;
  EXPECT_LE(pos + len, wire.size());
  std::vector<uint8_t> f(wire.begin() + long(pos), wire.begin() + long(pos + len));
  pos += len;
  return f;
}

std::vector<uint8_t> Param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_TRUE(EVP_PKEY_get_bn_param(key, name, &bn));
  std::vector<uint8_t> out(size_t(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

TEST(SSHUtil, GeneratesDistinct2048BitKeys) {
  auto a = GeneratePrivateKey();
  auto b = GeneratePrivateKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(EVP_PKEY_get_bits(a->key.get()), 2048);
  EXPECT_NE(Param(a->key.get(), OSSL_PKEY_PARAM_RSA_N), Param(b->key.get(), OSSL_PKEY_PARAM_RSA_N));
}

TEST(SSHUtil, PublicKeyIsOneAuthorizedKeysLineOfTheKey) {
  auto key = GeneratePrivateKey();
  ASSERT_TRUE(key);
  std::string line = MarshalPublicKey(key->Public());
  ASSERT_TRUE(line.starts_with("ssh-rsa "));
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, no comment
  std::string b64 = line.substr(8, line.size() - 9);
  EXPECT_EQ(b64.find(' '), std::string::npos);

  auto wire = Base64Decode(b64);
  size_t pos = 0;
  auto type = Field(wire, pos);
  EXPECT_EQ(std::string(type.begin(), type.end()), "ssh-rsa");
  auto e = Field(wire, pos);
  auto n = Field(wire, pos);
  EXPECT_EQ(pos, wire.size());
  // The modulus of a 2048-bit key has its top bit set, so the mpint carries a leading zero.
  ASSERT_EQ(n.size(), 257u);
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(std::vector<uint8_t>(n.begin() + 1, n.end()),
            Param(key->key.get(), OSSL_PKEY_PARAM_RSA_N));
  EXPECT_EQ(e, Param(key->key.get(), OSSL_PKEY_PARAM_RSA_E));
}

TEST(SSHUtil, PrivateKeyIsOnePkcs1PemBlockThatReadsBack) {
  auto key = GeneratePrivateKey();
  ASSERT_TRUE(key);
  std::string pem = MarshalPrivateKey(*key);
  ASSERT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem;
  ASSERT_TRUE(pem.ends_with("-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(pem.find("Proc-Type"), std::string::npos);  // no headers: not encrypted
  // Body lines are 64 characters, the last one possibly shorter.
  size_t start = pem.find('\n') + 1, end = pem.rfind("-----END");
  std::string body = pem.substr(start, end - start);
  size_t line_start = 0;
  while (line_start < body.size()) {
    size_t nl = body.find('\n', line_start);
    ASSERT_NE(nl, std::string::npos);
    bool last = nl + 1 == body.size();
    if (!last) {
      EXPECT_EQ(nl - line_start, 64u);
    }
    line_start = nl + 1;
  }

  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, key->key.get()), 1);
  EVP_PKEY_free(back);
}

TEST(SSHUtil, OpenSSHAcceptsBothHalves) {
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ssh-keygen";
  auto key = GeneratePrivateKey();
  ASSERT_TRUE(key);
  char tmpl[] = "/tmp/sshutil-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::ofstream(dir / "id_rsa") << MarshalPrivateKey(*key);
  std::filesystem::permissions(dir / "id_rsa", std::filesystem::perms::owner_read);
  std::string cmd =
      "ssh-keygen -y -f " + (dir / "id_rsa").string() + " > " + (dir / "derived.pub").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "derived.pub");
  std::string derived((std::istreambuf_iterator<char>(in)), {});
  // ssh-keygen writes the same line (it may add a comment after the key).
  std::string ours = MarshalPublicKey(key->Public());
  EXPECT_TRUE(derived.starts_with(ours.substr(0, ours.size() - 1))) << derived;
  std::filesystem::remove_all(dir);
}

TEST(SSHUtil, NoKeyGivesEmptyText) {
  EXPECT_EQ(MarshalPublicKey(PublicKey{}), "");
  EXPECT_EQ(MarshalPrivateKey(PrivateKey{}), "");
}

}  // namespace
}  // namespace kelpo::utils::sshutil
