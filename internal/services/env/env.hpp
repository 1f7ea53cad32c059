#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/env.hpp"
#include "platform/error/error.hpp"

namespace services::env {

// Told the key of each known setting whose value was cut at a second "=".
using OnCutValue = std::function<void(std::string_view key)>;

// Parses the command line (option "config", the path of the configuration
// file; a help request or an option error ends the process) and reads the
// configuration file it names; a value cut at a second "=" is logged by its key.
platform::Result<std::unique_ptr<interfaces::IEnv>> Init(int argc, const char* const* argv);

// Reads the configuration file at path. Any error drops the whole file.
platform::Result<std::unique_ptr<interfaces::IEnv>> Load(const std::string& path, const OnCutValue& onCut = {});

// Reads the settings from the text of a configuration file.
platform::Result<std::unique_ptr<interfaces::IEnv>> Parse(std::string_view contents, const OnCutValue& onCut = {});

}  // namespace services::env
