#include "queue/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/encoding/base64.h"
#include "platform/encoding/json_member.h"

namespace kelpo::queue {

namespace {

using J = nlohmann::json;

types::Json listToJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) return types::Json(nullptr);
  types::Json out = types::Json::array();
  for (const auto& s : *list) out.push_back(s);
  return out;
}

// The member for a key: the exact key, otherwise the last one that differs only in letter
// case.
const J* find(const J& obj, std::string_view key) {
  return platform::encoding::JsonMember(obj, key, platform::encoding::FoldPick::Last);
}

Error mismatch(const J& v, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field Work." +
               std::string(key) + " of type " + std::string(type));
}

}  // namespace

types::Json ToJson(const Work& work) {
  types::Json out = types::Json::object();
  out["user"] = types::ToJson(work.User);
  out["repo"] = types::ToJson(work.Repo);
  out["build"] = types::ToJson(work.Build);
  out["keypair"] = types::ToJson(work.Keys);
  out["netrc"] = types::ToJson(work.Netrc);
  out["yaml"] = platform::encoding::Base64Encode(work.Yaml);
  out["environment"] = listToJson(work.Env);
  out["plugins"] = listToJson(work.Plugins);
  return out;
}

Status FromJson(const nlohmann::json& j, Work& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into Work");
  }
  std::optional<Error> first;
  auto keep = [&](Status st) {
    if (!st && !first) first = st.error();
  };
  auto record = [&](std::string_view key, auto& field) {
    if (const J* v = find(j, key)) keep(types::FromJson(*v, field));
  };
  record("user", out.User);
  record("repo", out.Repo);
  record("build", out.Build);
  record("keypair", out.Keys);
  record("netrc", out.Netrc);

  if (const J* v = find(j, "yaml")) {
    if (v->is_null()) {
      out.Yaml.clear();
    } else if (!v->is_string()) {
      keep(std::unexpected(mismatch(*v, "yaml", "[]byte")));
    } else if (auto bytes = platform::encoding::Base64Decode(v->get_ref<const std::string&>());
               !bytes) {
      keep(std::unexpected(bytes.error()));
    } else {
      out.Yaml = std::move(*bytes);
    }
  }

  auto list = [&](std::string_view key, std::optional<std::vector<std::string>>& field) {
    const J* v = find(j, key);
    if (!v) return;
    if (v->is_null()) {
      field.reset();
      return;
    }
    if (!v->is_array()) return keep(std::unexpected(mismatch(*v, key, "[]string")));
    std::vector<std::string> items;
    for (const auto& e : *v) {
      if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else if (e.is_null()) {
        items.emplace_back();
      } else {
        keep(std::unexpected(mismatch(e, key, "string")));
        items.emplace_back();
      }
    }
    field = std::move(items);
  };
  list("environment", out.Env);
  list("plugins", out.Plugins);

  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace kelpo::queue
