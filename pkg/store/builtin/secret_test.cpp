#include "store/builtin/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kelpo::store::builtin {
namespace {

std::shared_ptr<const Secrets> secrets(char fill) {
  auto s = Secrets::FromKey(std::string(32, fill));
  EXPECT_TRUE(s);
  return *s;
}

TEST(StoreSecrets, SealsAndOpens) {
  auto s = secrets('k');
  auto sealed = s->Seal("users.user_token", "gho_abc123");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(Secrets::IsSealed(*sealed));
  EXPECT_EQ(sealed->find("gho_abc123"), std::string::npos);
  auto again = s->Seal("users.user_token", "gho_abc123");
  EXPECT_NE(*sealed, *again);  // a fresh nonce every time
  auto plain = s->Open("users.user_token", *sealed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "gho_abc123");
  // A 40-character token still fits the 255 characters of its column.
  EXPECT_LT(s->Seal("users.user_token", std::string(40, 'x'))->size(), 255u);
}

TEST(StoreSecrets, EmptyAndClearValues) {
  auto s = secrets('k');
  EXPECT_EQ(*s->Seal("c", ""), "");
  EXPECT_EQ(*s->Open("c", ""), "");
  EXPECT_EQ(*s->Open("c", "-----BEGIN RSA PRIVATE KEY-----\n"),
            "-----BEGIN RSA PRIVATE KEY-----\n");
}

TEST(StoreSecrets, WrongKeyOtherColumnOrDamageFail) {
  auto s = secrets('k');
  auto sealed = *s->Seal("users.user_token", "secret");
  auto wrong = secrets('x')->Open("users.user_token", sealed);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("does not decrypt"), std::string::npos);
  EXPECT_FALSE(s->Open("users.user_secret", sealed));
  std::string damaged = sealed;
  std::size_t middle = Secrets::kPrefix.size() + 20;  // inside the ciphertext, not padding bits
  damaged[middle] = damaged[middle] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(s->Open("users.user_token", damaged));
  EXPECT_FALSE(s->Open("users.user_token", std::string(Secrets::kPrefix) + "!!"));
  EXPECT_FALSE(Secrets::FromKey("short"));
}

TEST(StoreSecrets, KeyFiles) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelpo-key-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string path = tmpl + "/kelpo.key";
  auto missing = ReadKeyFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));

  auto created = CreateKeyFile(path);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(CreateKeyFile(path));  // never overwritten
  auto read = ReadKeyFile(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *created);

  std::ofstream(tmpl + "/bad.key") << "not a key\n";
  auto bad = ReadKeyFile(tmpl + "/bad.key");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("64 hexadecimal digits"), std::string::npos);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kelpo::store::builtin
