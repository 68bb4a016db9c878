#include "yaml/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace kelpo::yaml {

namespace {

// YAML 1.1 plain words that read back as booleans.
constexpr std::array<std::string_view, 22> kTrueFalse = {
    "y", "Y", "yes", "Yes", "YES", "true",  "True",  "TRUE",  "on",  "On",  "ON",
    "n", "N", "no",  "No",  "NO",  "false", "False", "FALSE", "off", "Off", "OFF"};

std::optional<bool> plainBool(std::string_view s) {
  auto it = std::find(kTrueFalse.begin(), kTrueFalse.end(), s);
  if (it == kTrueFalse.end()) return std::nullopt;
  return (it - kTrueFalse.begin()) < 11;
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar: {
      std::string v = node.Scalar();
      if (v.size() > 40) v = v.substr(0, 37) + "...";
      return fmt::format("`{}`", v);
    }
    default:
      return "!!null";
  }
}

// Decodes node trees into the records, collecting one line per value of the wrong kind.
class Decoder {
 public:
  Status result() const {
    if (errors_.empty()) return {};
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& e : errors_) msg += "\n  " + e;
    return Fail(msg);
  }

  void fail(const YAML::Node& node, std::string_view target) {
    errors_.push_back(fmt::format("line {}: cannot unmarshal {} into {}", node.Mark().line + 1,
                                  describe(node), target));
  }

  bool text(const YAML::Node& node, std::string& out) {
    if (node.IsNull()) {
      out.clear();
      return true;
    }
    if (!node.IsScalar()) {
      fail(node, "a text");
      return false;
    }
    out = node.Scalar();
    return true;
  }

  bool boolean(const YAML::Node& node, bool& out) {
    if (node.IsNull()) {
      out = false;
      return true;
    }
    if (node.IsScalar() && node.Tag() == "?") {
      if (auto b = plainBool(node.Scalar())) {
        out = *b;
        return true;
      }
    }
    fail(node, "a boolean");
    return false;
  }

  bool texts(const YAML::Node& node, std::vector<std::string>& out) {
    if (node.IsNull()) {
      out.clear();
      return true;
    }
    if (!node.IsSequence()) {
      fail(node, "a list of texts");
      return false;
    }
    std::vector<std::string> list;
    list.reserve(node.size());
    for (const auto& item : node) {
      std::string v;
      if (text(item, v)) list.push_back(std::move(v));  // a bad item is left out
    }
    out = std::move(list);
    return true;
  }

  // A mapping key as text; a null key is the empty text.
  bool key(const YAML::Node& node, std::string& out) {
    if (node.IsNull() || node.IsScalar()) return text(node, out);
    fail(node, "a mapping key");
    return false;
  }

  bool textMap(const YAML::Node& node, types::StringMap& out) {
    if (node.IsNull()) {
      out.clear();
      return true;
    }
    if (!node.IsMap()) {
      fail(node, "a mapping of texts");
      return false;
    }
    types::StringMap map;
    for (const auto& kv : node) {
      std::string k, v;
      if (key(kv.first, k) && text(kv.second, v)) map[k] = std::move(v);
    }
    out = std::move(map);
    return true;
  }

  bool condition(const YAML::Node& node, types::Condition& out) {
    if (node.IsNull()) {
      out = {};
      return true;
    }
    if (!node.IsMap()) {
      fail(node, "types.Condition");
      return false;
    }
    for (const auto& kv : node) {
      std::string k;
      if (!key(kv.first, k)) continue;
      if (k == "owner") {
        text(kv.second, out.Owner);
      } else if (k == "branch") {
        text(kv.second, out.Branch);
      } else if (k == "matrix") {
        textMap(kv.second, out.Matrix);
      }
    }
    return true;
  }

  bool conditionPtr(const YAML::Node& node, std::shared_ptr<types::Condition>& out) {
    if (node.IsNull()) {
      out.reset();
      return true;
    }
    auto c = std::make_shared<types::Condition>();
    if (!condition(node, *c)) return false;
    out = std::move(c);
    return true;
  }

  bool step(const YAML::Node& node, types::Step& out) {
    if (node.IsNull()) {
      out = {};
      return true;
    }
    if (!node.IsMap()) {
      fail(node, "types.Step");
      return false;
    }
    for (const auto& kv : node) {
      std::string k;
      if (!key(kv.first, k)) continue;
      const YAML::Node& v = kv.second;
      if (k == "image") {
        text(v, out.Image);
      } else if (k == "pull") {
        boolean(v, out.Pull);
      } else if (k == "privileged") {
        boolean(v, out.Privileged);
      } else if (k == "environment") {
        texts(v, out.Environment);
      } else if (k == "entrypoint") {
        texts(v, out.Entrypoint);
      } else if (k == "command") {
        texts(v, out.Command);
      } else if (k == "volumes") {
        texts(v, out.Volumes);
      } else if (k == "working_dir") {
        text(v, out.WorkingDir);
      } else if (k == "net") {
        text(v, out.NetworkMode);
      } else if (k == "when") {
        conditionPtr(v, out.Condition);
      } else {
        // Not Config[k] = v: assigning a Node writes through to the node it replaces.
        out.Config.erase(k);
        out.Config.emplace(k, v);
      }
    }
    return true;
  }

  bool stepPtr(const YAML::Node& node, std::shared_ptr<types::Step>& out) {
    if (node.IsNull()) {
      out.reset();
      return true;
    }
    auto s = std::make_shared<types::Step>();
    if (!step(node, *s)) return false;
    out = std::move(s);
    return true;
  }

  bool stepMap(const YAML::Node& node, std::optional<types::StepMap>& out) {
    if (node.IsNull()) {
      out.reset();
      return true;
    }
    if (!node.IsMap()) {
      fail(node, "a mapping of steps");
      return false;
    }
    types::StepMap map;
    for (const auto& kv : node) {
      std::string k;
      std::shared_ptr<types::Step> s;
      if (key(kv.first, k) && stepPtr(kv.second, s)) map[k] = std::move(s);
    }
    out = std::move(map);
    return true;
  }

  bool matrix(const YAML::Node& node, types::Matrix& out) {
    if (node.IsNull()) {
      out.clear();
      return true;
    }
    if (!node.IsMap()) {
      fail(node, "a mapping of lists");
      return false;
    }
    types::Matrix m;
    for (const auto& kv : node) {
      std::string name;
      std::vector<std::string> values;
      if (!key(kv.first, name) || !texts(kv.second, values)) continue;
      auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == name; });
      if (it != m.end()) {
        it->second = std::move(values);
      } else {
        m.emplace_back(std::move(name), std::move(values));
      }
    }
    out = std::move(m);
    return true;
  }

  bool config(const YAML::Node& node, types::Config& out) {
    if (node.IsNull()) {
      out = {};
      return true;
    }
    if (!node.IsMap()) {
      fail(node, "types.Config");
      return false;
    }
    for (const auto& kv : node) {
      std::string k;
      if (!key(kv.first, k)) continue;
      const YAML::Node& v = kv.second;
      if (k == "setup") {
        stepPtr(v, out.Setup);
      } else if (k == "clone") {
        stepPtr(v, out.Clone);
      } else if (k == "build") {
        stepPtr(v, out.Build);
      } else if (k == "compose") {
        stepMap(v, out.Compose);
      } else if (k == "publish") {
        stepMap(v, out.Publish);
      } else if (k == "deploy") {
        stepMap(v, out.Deploy);
      } else if (k == "notify") {
        stepMap(v, out.Notify);
      } else if (k == "matrix") {
        if (v.IsNull()) {
          out.Matrix.reset();
        } else {
          types::Matrix m;
          if (matrix(v, m)) out.Matrix = std::move(m);
        }
      } else if (k == "axis") {
        if (v.IsNull()) {
          out.Axis.reset();
        } else {
          types::StringMap a;
          if (textMap(v, a)) out.Axis = std::move(a);
        }
      }
    }
    return true;
  }

 private:
  std::vector<std::string> errors_;
};

// --- writing ---

// Whether a text written plain would read back as something else (a number, a boolean,
// null, ...): such texts are quoted. Quoting more than needed is harmless.
bool ambiguous(std::string_view s) {
  if (s.empty()) return true;
  if (std::string_view("0123456789+-.~").find(s.front()) != std::string_view::npos) return true;
  if (plainBool(s)) return true;
  return s == "null" || s == "Null" || s == "NULL";
}

void emitText(YAML::Emitter& out, const std::string& s) {
  if (ambiguous(s)) out << YAML::DoubleQuoted;
  out << s;
}

void emitTag(YAML::Emitter& out, const std::string& tag) {
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.starts_with(kCore)) {
    out << YAML::SecondaryTag(tag.substr(kCore.size()));
  } else if (tag.front() == '!') {
    out << YAML::LocalTag(tag.substr(1));
  } else {
    out << YAML::VerbatimTag(tag);
  }
}

// A free-form value as it was read: plain scalars stay plain (a number stays a number),
// quoted ones stay texts.
void emitNode(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      if (node.Tag() == "?") {
        out << node.Scalar();
      } else if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") {
        emitText(out, node.Scalar());
      } else {
        emitTag(out, node.Tag());
        out << node.Scalar();
      }
      return;
    case YAML::NodeType::Sequence:
      emitTag(out, node.Tag());
      if (node.size() == 0) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : node) emitNode(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      emitTag(out, node.Tag());
      if (node.size() == 0) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& kv : node) {
        out << YAML::Key;
        emitNode(out, kv.first);
        out << YAML::Value;
        emitNode(out, kv.second);
      }
      out << YAML::EndMap;
      return;
    default:
      out << YAML::Null;
      return;
  }
}

void emitTexts(YAML::Emitter& out, const std::vector<std::string>& list) {
  if (list.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& s : list) emitText(out, s);
  out << YAML::EndSeq;
}

void emitTextMap(YAML::Emitter& out, const types::StringMap& map) {
  if (map.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [k, v] : map) {
    out << YAML::Key;
    emitText(out, k);
    out << YAML::Value;
    emitText(out, v);
  }
  out << YAML::EndMap;
}

void emitStepPtr(YAML::Emitter& out, const std::shared_ptr<types::Step>& step) {
  if (step) {
    EncodeStep(out, *step);
  } else {
    out << YAML::Null;
  }
}

void emitStepMap(YAML::Emitter& out, const std::optional<types::StepMap>& map) {
  if (!map || map->empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  out << YAML::BeginMap;
  for (const auto& [name, step] : *map) {
    out << YAML::Key;
    emitText(out, name);
    out << YAML::Value;
    emitStepPtr(out, step);
  }
  out << YAML::EndMap;
}

constexpr std::array<std::string_view, 10> kStepKeys = {
    "image",   "pull",    "privileged",  "environment", "entrypoint",
    "command", "volumes", "working_dir", "net",         "when"};

}  // namespace

Status DecodeConfig(const YAML::Node& node, types::Config& out) {
  Decoder d;
  d.config(node, out);
  return d.result();
}

Status DecodeStep(const YAML::Node& node, types::Step& out) {
  Decoder d;
  d.step(node, out);
  return d.result();
}

Status DecodeCondition(const YAML::Node& node, types::Condition& out) {
  Decoder d;
  d.condition(node, out);
  return d.result();
}

Status DecodeMatrix(const YAML::Node& node, types::Matrix& out) {
  Decoder d;
  d.matrix(node, out);
  return d.result();
}

Result<YAML::Node> TopLevelValue(const YAML::Node& root, std::string_view key) {
  // Node's assignment writes through to the node assigned to, so keep copies instead.
  std::optional<YAML::Node> found;
  if (root.IsNull()) return YAML::Node(YAML::NodeType::Null);
  if (!root.IsMap()) {
    Decoder d;
    d.fail(root, "types.Config");
    return Fail(d.result().error());
  }
  for (const auto& kv : root) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) {
      found.reset();
      found.emplace(kv.second);
    }
  }
  if (!found) return YAML::Node(YAML::NodeType::Null);
  return *found;
}

Decoded<std::shared_ptr<types::Config>> UnmarshalConfig(std::string_view text) {
  Decoded<std::shared_ptr<types::Config>> r;
  r.value = std::make_shared<types::Config>();
  auto node = Load(text);
  if (!node) {
    r.error = node.error();
    return r;
  }
  if (auto st = DecodeConfig(*node, *r.value); !st) r.error = st.error();
  return r;
}

void EncodeCondition(YAML::Emitter& out, const types::Condition& condition) {
  out << YAML::BeginMap;
  out << YAML::Key << "owner" << YAML::Value;
  emitText(out, condition.Owner);
  out << YAML::Key << "branch" << YAML::Value;
  emitText(out, condition.Branch);
  out << YAML::Key << "matrix" << YAML::Value;
  emitTextMap(out, condition.Matrix);
  out << YAML::EndMap;
}

void EncodeStep(YAML::Emitter& out, const types::Step& step) {
  out << YAML::BeginMap;
  out << YAML::Key << "image" << YAML::Value;
  emitText(out, step.Image);
  out << YAML::Key << "pull" << YAML::Value << step.Pull;
  out << YAML::Key << "privileged" << YAML::Value << step.Privileged;
  out << YAML::Key << "environment" << YAML::Value;
  emitTexts(out, step.Environment);
  out << YAML::Key << "entrypoint" << YAML::Value;
  emitTexts(out, step.Entrypoint);
  out << YAML::Key << "command" << YAML::Value;
  emitTexts(out, step.Command);
  out << YAML::Key << "volumes" << YAML::Value;
  emitTexts(out, step.Volumes);
  out << YAML::Key << "working_dir" << YAML::Value;
  emitText(out, step.WorkingDir);
  out << YAML::Key << "net" << YAML::Value;
  emitText(out, step.NetworkMode);
  out << YAML::Key << "when" << YAML::Value;
  if (step.Condition) {
    EncodeCondition(out, *step.Condition);
  } else {
    out << YAML::Null;
  }
  for (const auto& [k, v] : step.Config) {
    // A named field's key written twice would make the mapping invalid.
    if (std::find(kStepKeys.begin(), kStepKeys.end(), k) != kStepKeys.end()) continue;
    out << YAML::Key;
    emitText(out, k);
    out << YAML::Value;
    emitNode(out, v);
  }
  out << YAML::EndMap;
}

void EncodeConfig(YAML::Emitter& out, const types::Config& config) {
  out << YAML::BeginMap;
  out << YAML::Key << "setup" << YAML::Value;
  emitStepPtr(out, config.Setup);
  out << YAML::Key << "clone" << YAML::Value;
  emitStepPtr(out, config.Clone);
  out << YAML::Key << "build" << YAML::Value;
  emitStepPtr(out, config.Build);
  out << YAML::Key << "compose" << YAML::Value;
  emitStepMap(out, config.Compose);
  out << YAML::Key << "publish" << YAML::Value;
  emitStepMap(out, config.Publish);
  out << YAML::Key << "deploy" << YAML::Value;
  emitStepMap(out, config.Deploy);
  out << YAML::Key << "notify" << YAML::Value;
  emitStepMap(out, config.Notify);
  out << YAML::Key << "matrix" << YAML::Value;
  if (!config.Matrix || config.Matrix->empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
  } else {
    out << YAML::BeginMap;
    for (const auto& [name, values] : *config.Matrix) {
      out << YAML::Key;
      emitText(out, name);
      out << YAML::Value;
      emitTexts(out, values);
    }
    out << YAML::EndMap;
  }
  out << YAML::Key << "axis" << YAML::Value;
  emitTextMap(out, config.Axis.value_or(types::StringMap{}));
  out << YAML::EndMap;
}

Result<std::string> MarshalConfig(const types::Config& config) {
  YAML::Emitter out;
  EncodeConfig(out, config);
  if (!out.good()) return Fail("yaml: " + out.GetLastError());
  return std::string(out.c_str(), out.size()) + "\n";
}

}  // namespace kelpo::yaml
