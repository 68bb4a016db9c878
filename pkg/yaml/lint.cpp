/*
 * Checks a decoded configuration with separate rules, each returning an empty Status when it
 * passes or a Fail with a fixed message. The first three ask for a build section, its image and
 * its commands; the other five look for a slash in the image names of the plugin steps. The rules
 * only read the configuration and share no state, so each can be called alone.
 */
#include "yaml/lint.h"

#include <string>

namespace kelpo::yaml {

namespace {

// A trusted image is one from the default namespace: its name has no "/".
bool untrusted(const std::shared_ptr<types::Step>& step) {
  // A missing step passes, and so does an empty image: "git" and "" have no slash, "someone/git"
  // has one.
  return step && step->Image.find('/') != std::string::npos;
}

bool anyUntrusted(const std::optional<types::StepMap>& steps) {
  if (!steps) return false;
  for (const auto& [name, step] : *steps) {
    if (untrusted(step)) return true;
  }
  return false;
}

}  // namespace

Status expectBuild(const types::Config& config) {
  if (!config.Build) return Fail("Yaml must define a build section");
  return {};
}

// Rules 2 and 3 also hold a configuration without a build section as failing, rather than
// depending on rule 1 having run first.
Status expectImage(const types::Config& config) {
  if (!config.Build || config.Build->Image.empty()) return Fail("Yaml must define a build image");
  return {};
}

Status expectCommand(const types::Config& config) {
  if (config.Build) {
    auto it = config.Build->Config.find("commands");
    // A key with a null value counts as missing. An empty list is neither null nor undefined, so
    // it passes.
    if (it != config.Build->Config.end() && it->second.IsDefined() && !it->second.IsNull()) {
      return {};
    }
  }
  return Fail("Yaml must define build commands");
}

Status expectTrustedSetup(const types::Config& config) {
  if (untrusted(config.Setup)) return Fail("Yaml must use trusted setup plugins");
  return {};
}

Status expectTrustedClone(const types::Config& config) {
  if (untrusted(config.Clone)) return Fail("Yaml must use trusted clone plugins");
  return {};
}

Status expectTrustedPublish(const types::Config& config) {
  if (anyUntrusted(config.Publish)) return Fail("Yaml must use trusted publish plugins");
  return {};
}

Status expectTrustedDeploy(const types::Config& config) {
  if (anyUntrusted(config.Deploy)) return Fail("Yaml must use trusted deploy plugins");
  return {};
}

Status expectTrustedNotify(const types::Config& config) {
  if (anyUntrusted(config.Notify)) return Fail("Yaml must use trusted notify plugins");
  return {};
}

}  // namespace kelpo::yaml
