#include "server/session/session.h"

#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/base64.h"
#include "platform/encoding/text.h"

namespace kelpo::server::session {

namespace {

using nlohmann::json;

// Signed tokens carry base64url without padding; reading also takes it padded.
constexpr platform::encoding::Base64Options kBase64URL{
    .alphabet = platform::encoding::Base64Alphabet::URL, .padding = false};

std::string base64URL(std::string_view in) {
  return platform::encoding::Base64Encode(in, kBase64URL);
}

std::optional<std::string> unbase64URL(std::string_view in) {
  auto bytes = platform::encoding::Base64Decode(in, kBase64URL);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

const EVP_MD* digestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// A keyed MAC context per thread, digest and key, set up once and reset for each use: the
// one-shot HMAC() looks the algorithm and the digest up in OpenSSL's provider tables (under a
// process-wide lock) on every call, and every signed request is checked.
class macContexts {
 public:
  macContexts() = default;
  macContexts(const macContexts&) = delete;
  macContexts& operator=(const macContexts&) = delete;
  ~macContexts() {
    for (auto& e : entries_) EVP_MAC_CTX_free(e.ctx);
    EVP_MAC_free(mac_);
  }

  // Ready for the data; nullptr when OpenSSL fails.
  EVP_MAC_CTX* Get(const EVP_MD* md, const std::string& key) {
    for (auto& e : entries_) {
      if (e.md == md && e.key == key)
        return EVP_MAC_init(e.ctx, nullptr, 0, nullptr) ? e.ctx : nullptr;
    }
    if (!mac_) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac_) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx || !EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                              params)) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    // A few keys at most (a secret that changes while the process runs).
    if (entries_.size() >= kMaxEntries) {
      EVP_MAC_CTX_free(entries_.front().ctx);
      entries_.erase(entries_.begin());
    }
    entries_.push_back(entry{md, key, ctx});
    return ctx;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4;
  struct entry {
    const EVP_MD* md;
    std::string key;
    EVP_MAC_CTX* ctx;
  };
  EVP_MAC* mac_ = nullptr;
  std::vector<entry> entries_;
};

std::optional<std::string> hmac(const EVP_MD* md, const std::string& key, std::string_view data) {
  thread_local macContexts contexts;
  EVP_MAC_CTX* ctx = contexts.Get(md, key);
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!ctx ||
      !EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
      !EVP_MAC_final(ctx, out, &len, sizeof out)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// The members named in `wanted` of a JSON object text, read without building the whole
// document (every request with a token reads two): a member whose value is an object or an
// array is kept as an empty one of its kind, as only the kind of such a value is looked at.
// The whole text is checked as for a document; a member given twice counts with its last
// value. Nothing when the text is not one JSON object.
class memberReader final : public nlohmann::json_sax<json> {
 public:
  explicit memberReader(std::initializer_list<std::string_view> wanted) : wanted_(wanted) {}

  static std::optional<json> Read(const std::string& text,
                                  std::initializer_list<std::string_view> wanted) {
    memberReader reader(wanted);
    if (!json::sax_parse(text, &reader) || !reader.object_) return std::nullopt;
    return std::move(reader.out_);
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return value(nullptr); }  // not in JSON texts
  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    return open(json::value_t::object);
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      member_.clear();
      for (std::string_view w : wanted_) {
        if (w == name) {
          member_ = std::move(name);
          break;
        }
      }
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  template <typename V>
  bool value(V&& v) {
    if (depth_ == 0) return false;  // the text is not an object
    if (depth_ == 1 && !member_.empty()) out_[member_] = json(std::forward<V>(v));
    return true;
  }
  bool open(json::value_t kind) {
    if (depth_ == 0 && kind != json::value_t::object) return false;
    if (depth_ == 1 && !member_.empty()) out_[member_] = json(kind);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::initializer_list<std::string_view> wanted_;
  json out_ = json::object();
  std::string member_;  // the wanted member whose value comes next, if any
  int depth_ = 0;
  bool object_ = false;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The word after "Bearer" and white space; nothing when the header does not have that form.
std::optional<std::string> scanBearer(std::string_view header) {
  constexpr std::string_view kWord = "Bearer";
  if (!header.starts_with(kWord)) return std::nullopt;
  std::string_view rest = header.substr(kWord.size());
  if (rest.empty() || !isSpace(rest.front())) return std::nullopt;
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !isSpace(rest[end]) && rest[end] != '\n') ++end;
  if (end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

// A JSON number as whole seconds, clamped to the 64-bit range: a time beyond it counts as the
// farthest time there is (converting it as it stands would overflow).
int64_t clampSeconds(const json& number) {
  if (number.is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(number.get<uint64_t>(), INT64_MAX));
  }
  if (number.is_number_integer()) return number.get<int64_t>();
  const double v = number.get<double>();
  constexpr double kTwo63 = 9223372036854775808.0;  // exactly 2^63
  if (v >= kTwo63) return INT64_MAX;
  if (v < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// A registered time claim ("exp", "nbf") as whole seconds; nothing when absent; an error
// (nullopt inside) when present but not a number.
struct TimeClaim {
  bool present = false;
  bool valid = true;
  int64_t value = 0;
};

TimeClaim timeClaim(const json& claims, const char* name) {
  TimeClaim out;
  auto it = claims.find(name);
  if (it == claims.end()) return out;
  out.present = true;
  if (!it->is_number()) {
    out.valid = false;
    return out;
  }
  out.value = clampSeconds(*it);
  return out;
}

class session final : public Session {
 public:
  session(std::string secret, std::chrono::seconds expire, std::function<int64_t()> now)
      : secret_(std::move(secret)), expire_(expire), now_(std::move(now)) {}

  Result<std::string> GenerateToken(const types::Token& token) override {
    json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    json claims = {{"user", token.Login},
                   {"kind", token.Kind},
                   {"date", token.Issued},
                   {"label", token.Label}};
    std::string text;
    try {
      text = claims.dump();
    } catch (const json::exception&) {
      // Only text that is not UTF-8 cannot be written as JSON.
      return Fail("token text is not valid UTF-8");
    }
    std::string signing = base64URL(header.dump()) + "." + base64URL(text);
    auto sig = hmac(EVP_sha256(), secret_, signing);
    if (!sig) return Fail("token signing failed");
    return signing + "." + base64URL(*sig);
  }

  std::optional<types::Token> GetLogin(const platform::http::Request& request) override {
    std::string text = getToken(request);
    if (text.empty()) return std::nullopt;
    auto claims = getClaims(text);
    if (!claims) return std::nullopt;

    for (const char* name : {"user", "date", "label", "kind"}) {
      auto it = claims->find(name);
      if (it == claims->end() || it->is_null()) return std::nullopt;
    }
    const json& user = (*claims)["user"];
    const json& date = (*claims)["date"];
    const json& label = (*claims)["label"];
    const json& kind = (*claims)["kind"];
    if (!user.is_string() || !label.is_string() || !kind.is_string() || !date.is_number()) {
      return std::nullopt;
    }
    types::Token token;
    token.Kind = kind.get<std::string>();
    token.Login = user.get<std::string>();
    token.Label = label.get<std::string>();
    if (date.is_number_integer()) {
      token.Issued = date.is_number_unsigned()
                         ? static_cast<int64_t>(std::min<uint64_t>(date.get<uint64_t>(), INT64_MAX))
                         : date.get<int64_t>();
    } else {
      double d = date.get<double>();
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
      token.Issued = static_cast<int64_t>(std::trunc(d));
    }
    if (token.Kind == "s") {
      // Accepted up to and including the instant the lifetime ends.
      if (token.Issued > INT64_MAX - expire_.count()) return token;
      if (token.Issued + expire_.count() < now()) return std::nullopt;
    }
    return token;
  }

 private:
  int64_t now() const {
    if (now_) return now_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The token text: the "Authorization" header ("Bearer <token>" or the bare value), and
  // only when that is empty the form value "access_token".
  static std::string getToken(const platform::http::Request& request) {
    std::string header = getTokenHeader(request);
    if (!header.empty()) return header;
    return getTokenParam(request);
  }

  static std::string getTokenHeader(const platform::http::Request& request) {
    std::string value = request.Header("Authorization");
    if (value.empty()) return {};
    if (auto word = scanBearer(value)) return *word;
    return value;
  }

  static std::string getTokenParam(const platform::http::Request& request) {
    return request.FormValue("access_token");
  }

  // The verified claims (those read here and by GetLogin), or nothing.
  std::optional<json> getClaims(std::string_view text) const {
    size_t dot1 = text.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    size_t dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    auto header_bytes = unbase64URL(text.substr(0, dot1));
    auto claim_bytes = unbase64URL(text.substr(dot1 + 1, dot2 - dot1 - 1));
    auto sig = unbase64URL(text.substr(dot2 + 1));
    if (!header_bytes || !claim_bytes || !sig) return std::nullopt;
    auto header = memberReader::Read(*header_bytes, {"alg"});
    auto claims = memberReader::Read(*claim_bytes, {"user", "date", "label", "kind", "exp", "nbf"});
    if (!header || !claims) return std::nullopt;
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string()) return std::nullopt;
    const EVP_MD* md = digestFor(alg->get<std::string>());
    if (!md) return std::nullopt;
    auto expected = hmac(md, secretKeyFunc(), text.substr(0, dot2));
    if (!expected || !platform::encoding::SameSecret(*expected, *sig)) {
      return std::nullopt;
    }
    int64_t t = now();
    auto exp = timeClaim(*claims, "exp");
    if (exp.present && (!exp.valid || (exp.value != 0 && t > exp.value))) return std::nullopt;
    auto nbf = timeClaim(*claims, "nbf");
    if (nbf.present && (!nbf.valid || t < nbf.value)) return std::nullopt;
    return claims;
  }

  const std::string& secretKeyFunc() const { return secret_; }

  const std::string secret_;
  const std::chrono::seconds expire_;
  const std::function<int64_t()> now_;
};

}  // namespace

std::shared_ptr<Session> New(std::string secret, std::chrono::seconds expire,
                             std::function<int64_t()> now) {
  return std::make_shared<session>(std::move(secret), expire, std::move(now));
}

}  // namespace kelpo::server::session
