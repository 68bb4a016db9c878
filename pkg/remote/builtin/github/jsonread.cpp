/*
 * Parses JSON text into a document and reads typed members out of it. Lookups take a pointer that
 * may be null and give the empty value for it, so the result of `Root` or `Object` can go straight
 * into the next lookup without a check. A mismatch does not stop the reading, so `Err()` has to be
 * consulted before the values are used.
 */
#include "remote/builtin/github/jsonread.h"

#include "platform/encoding/json_member.h"

namespace kelpo::remote::builtin::github {
namespace {

// Unrelated to the library's exceptions, so the handlers in `ParseJson` can tell excessive depth
// from a syntax error.
struct TooDeep {};

std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // Covers both empty and all-whitespace text, which would otherwise get the library's own
  // wording.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  try {
    // Throwing from the callback abandons the parse as soon as the limit is passed, before deeper
    // levels are read; returning true keeps the element.
    return Json::parse(text.begin(), text.end(), [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxJsonDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    return Fail("exceeded max depth");
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] ");
        what.starts_with("[json.exception") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return Fail(what);
  }
}

const Json* Reader::member(const Json* obj, std::string_view key) const {
  // The first member that differs only in case, when no name is exact.
  if (!obj) return nullptr;
  return platform::encoding::JsonMember(*obj, key, platform::encoding::FoldPick::First);
}

void Reader::typeError(const Json& v, std::string_view path, std::string_view want) {
  if (err_) return;
  err_ = Error("json: cannot unmarshal " + KindOf(v) + " into field " + std::string(path) +
               " of type " + std::string(want));
}

const Json* Reader::Root(const Json& doc, std::string_view what) {
  // The result points at `doc` itself, so the document must outlive every pointer obtained through
  // it.
  if (doc.is_object()) return &doc;
  if (!doc.is_null()) typeError(doc, what, "object");
  return nullptr;
}

const Json* Reader::Object(const Json* obj, std::string_view key, std::string_view path) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    typeError(*v, path, "object");
    return nullptr;
  }
  return v;
}

const Json* Reader::Array(const Json* obj, std::string_view key, std::string_view path) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    typeError(*v, path, "array");
    return nullptr;
  }
  return v;
}

std::string Reader::String(const Json* obj, std::string_view key, std::string_view path) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) {
    typeError(*v, path, "string");
    return "";
  }
  return v->get<std::string>();
}

bool Reader::Bool(const Json* obj, std::string_view key, std::string_view path) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) {
    typeError(*v, path, "bool");
    return false;
  }
  return v->get<bool>();
}

int64_t Reader::Int(const Json* obj, std::string_view key, std::string_view path) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return 0;
  // Numbers written with a fraction or exponent, such as 7.0 or 1e3, are stored as floating point
  // and end in the type error below.
  if (v->is_number_integer()) {
    // 9223372036854775807 still fits; one more would turn negative in the conversion, so it is
    // refused.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      typeError(*v, path, "int");
      return 0;
    }
    return v->get<int64_t>();
  }
  typeError(*v, path, "int");
  return 0;
}

}  // namespace kelpo::remote::builtin::github
