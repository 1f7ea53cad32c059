#pragma once

#include "internal/services/env/settings.hpp"

namespace services::env {

// A configuration for tests and benchmarks: every setting is a public field.
using FakeEnv = Settings;

}  // namespace services::env
