#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/view/value.hpp"

namespace interfaces {

// The page cache of the public pages' view data. Stored values are shared,
// never copied, and never changed after they were stored.
class ICache {
 public:
  virtual ~ICache() = default;
  virtual void FlushAll() = 0;
  virtual std::optional<platform::view::Value> Get(std::string_view key) const = 0;
  virtual void Set(std::string key, platform::view::Value value) = 0;
};

}  // namespace interfaces
