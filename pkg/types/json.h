// The JSON forms of the domain records, shared by the REST API, request bodies, the agent
// protocol, the event stream and the build container's payload.
//
// Writing: ToJson(record) gives an ordered_json whose keys stand in the record's field order;
// Marshal(record) gives the compact text. Absent nested records are written as null.
//
// Reading: FromJson / Unmarshal fill a record from JSON the way API clients expect: a member is
// matched to a field by the field's key, an exact match preferred, otherwise ignoring letter
// case; members that match no field are ignored; fields whose key is missing keep their value
// (so decoding into a fresh record leaves them zero). A value of the wrong JSON type is an error,
// reported after the rest of the document has been read (the first such error is returned); a
// null leaves a scalar field as it is and clears a nested record or map.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "types/types.h"

namespace kelpo::types {

using Json = nlohmann::ordered_json;

// --- writing ---

Json ToJson(const User& v);
Json ToJson(const Repo& v);
Json ToJson(const Build& v);
Json ToJson(const Job& v);
Json ToJson(const Commit& v);
Json ToJson(const Author& v);
Json ToJson(const PullRequest& v);
Json ToJson(const Token& v);
Json ToJson(const Keypair& v);
Json ToJson(const Netrc& v);
Json ToJson(const Hooks& v);
Json ToJson(const Perm& v);
Json ToJson(const RepoCommit& v);

// A record that may be absent: null when absent.
template <class T>
Json ToJson(const std::shared_ptr<T>& v) {
  return v ? ToJson(*v) : Json(nullptr);
}

// A list: always an array (absent elements as null).
template <class T>
Json ToJson(const std::vector<std::shared_ptr<T>>& list) {
  Json out = Json::array();
  for (const auto& v : list) out.push_back(ToJson(v));
  return out;
}

// A list read that found nothing is "no list" and is written as null, not as [].
template <class T>
Json ToJsonOrNull(const std::vector<std::shared_ptr<T>>& list) {
  return list.empty() ? Json(nullptr) : ToJson(list);
}

// Compact JSON text. Invalid UTF-8 in texts is written as U+FFFD instead of failing.
std::string Dump(const Json& j);

template <class T>
std::string Marshal(const T& v) {
  return Dump(ToJson(v));
}

// The same text as Dump(ToJson(v)), appended to out without building a document first (the
// answers of the busiest routes: the caller, a build, a page of builds).
void AppendJson(std::string& out, const User& v);
void AppendJson(std::string& out, const Build& v);
// A list as ToJsonOrNull writes it: null when empty.
void AppendJsonOrNull(std::string& out, const std::vector<std::shared_ptr<Build>>& list);

// So records can be assigned into ordered_json documents: doc["build"] = build;
inline void to_json(Json& j, const User& v) { j = ToJson(v); }
inline void to_json(Json& j, const Repo& v) { j = ToJson(v); }
inline void to_json(Json& j, const Build& v) { j = ToJson(v); }
inline void to_json(Json& j, const Job& v) { j = ToJson(v); }
inline void to_json(Json& j, const Commit& v) { j = ToJson(v); }
inline void to_json(Json& j, const Author& v) { j = ToJson(v); }
inline void to_json(Json& j, const PullRequest& v) { j = ToJson(v); }
inline void to_json(Json& j, const Token& v) { j = ToJson(v); }
inline void to_json(Json& j, const Keypair& v) { j = ToJson(v); }
inline void to_json(Json& j, const Netrc& v) { j = ToJson(v); }
inline void to_json(Json& j, const Hooks& v) { j = ToJson(v); }
inline void to_json(Json& j, const Perm& v) { j = ToJson(v); }
inline void to_json(Json& j, const RepoCommit& v) { j = ToJson(v); }

// --- reading ---

Status FromJson(const nlohmann::json& j, User& out);
Status FromJson(const nlohmann::json& j, Repo& out);
Status FromJson(const nlohmann::json& j, Build& out);
Status FromJson(const nlohmann::json& j, Job& out);
Status FromJson(const nlohmann::json& j, Commit& out);
Status FromJson(const nlohmann::json& j, Author& out);
Status FromJson(const nlohmann::json& j, PullRequest& out);
Status FromJson(const nlohmann::json& j, Token& out);
Status FromJson(const nlohmann::json& j, Keypair& out);
Status FromJson(const nlohmann::json& j, Netrc& out);
Status FromJson(const nlohmann::json& j, Hooks& out);
Status FromJson(const nlohmann::json& j, Perm& out);
Status FromJson(const nlohmann::json& j, RepoCommit& out);

// A record that may be absent: null clears it, an object fills it (allocating when absent).
template <class T>
Status FromJson(const nlohmann::json& j, std::shared_ptr<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out = std::make_shared<T>();
  return FromJson(j, *out);
}

// A list: null clears it, an array replaces it with fresh records.
template <class T>
Status FromJson(const nlohmann::json& j, std::vector<std::shared_ptr<T>>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array())
    return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a list");
  std::vector<std::shared_ptr<T>> list;
  Status first;
  for (const auto& e : j) {
    std::shared_ptr<T> item;
    auto st = FromJson(e, item);
    if (!st && first) first = st;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return first;
}

// Parses JSON text; a syntax error is returned as an Error.
Result<nlohmann::json> ParseJson(std::string_view text);

template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  return FromJson(*j, out);
}

}  // namespace kelpo::types
