#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"

namespace platform::smtp {

// What the client knows of the server when authentication starts.
struct ServerInfo {
  std::string name;               // the host part of the address
  bool tls = false;               // the connection is protected by TLS
  std::vector<std::string> auth;  // the mechanisms the server offers
};

struct AuthStart {
  std::string mechanism;
  std::string initialResponse;
};

// An authentication mechanism supplied by the caller.
class Auth {
 public:
  virtual ~Auth() = default;
  // Chooses the mechanism, or refuses to authenticate with this server.
  virtual Result<AuthStart> Start(const ServerInfo& server) = 0;
  // Answers a challenge (already decoded from Base64); more is false once the
  // server has accepted, and the answer is then ignored.
  virtual Result<std::string> Next(std::string_view fromServer, bool more) = 0;
};

// Time limits of one send; a server that stops answering costs the caller at
// most the exchange limit.
struct Options {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds replyTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds exchangeTimeout{std::chrono::seconds(60)};
};

// Refuses a text that would break out of its command line.
Error ValidateLine(std::string_view line);

// Delivers one message over its own connection to address ("host:port"):
// STARTTLS when offered (the certificate is verified for the host against the
// system's trust store), authentication with auth when it is not null and the
// server speaks ESMTP, then the envelope and the data. Returns the first failure.
Task<Error> SendMail(std::string address, Auth* auth, std::string from, std::vector<std::string> to,
                     std::string message, Options options = {});

}  // namespace platform::smtp
