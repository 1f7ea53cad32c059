#pragma once

#include <string>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"

namespace interfaces {

class IMailer {
 public:
  virtual ~IMailer() = default;
  virtual platform::Task<platform::Error> Send(std::string recipient, std::string subject, std::string text) = 0;
};

}  // namespace interfaces
