// Configuration lint rules, in the order they are meant to run. Nothing applies them yet.
#pragma once

#include <array>

#include "platform/error/error.h"
#include "types/types.h"

namespace kelpo::yaml {

using LintRule = Status (*)(const types::Config& config);

Status expectBuild(const types::Config& config);
Status expectImage(const types::Config& config);
Status expectCommand(const types::Config& config);
Status expectTrustedSetup(const types::Config& config);
Status expectTrustedClone(const types::Config& config);
Status expectTrustedPublish(const types::Config& config);
Status expectTrustedDeploy(const types::Config& config);
Status expectTrustedNotify(const types::Config& config);

inline constexpr std::array<LintRule, 8> lintRules = {
    expectBuild,        expectImage,          expectCommand,       expectTrustedSetup,
    expectTrustedClone, expectTrustedPublish, expectTrustedDeploy, expectTrustedNotify};

}  // namespace kelpo::yaml
