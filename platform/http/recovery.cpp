/*
 * Runs the rest of the chain and turns what it throws into a returned Error.
 */
#include "platform/http/recovery.hpp"

#include <exception>
#include <string>

namespace platform::http {

std::string CaughtText() {
  try {
    // Rethrows the exception in flight so that its type can be told apart.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

Handler Recovery() {
  return [](Ctx& ctx) -> Task<Error> {
    try {
      // Awaited inside the try, so that an exception from the later stages surfaces here.
      co_return co_await ctx.Next();
    } catch (...) {
      co_return Error(CaughtText());
    }
  };
}

}  // namespace platform::http
