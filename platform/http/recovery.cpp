#include "platform/http/recovery.hpp"

#include <exception>
#include <string>

namespace platform::http {

Handler Recovery() {
  return [](Ctx& ctx) -> Task<Error> {
    try {
      co_return co_await ctx.Next();
    } catch (const std::exception& e) {
      co_return Error(e.what());
    } catch (const std::string& text) {
      co_return Error(text);
    } catch (const char* text) {
      co_return Error(text != nullptr ? text : "unknown exception");
    } catch (...) {
      co_return Error("unknown exception");
    }
  };
}

}  // namespace platform::http
