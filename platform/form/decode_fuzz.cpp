// libFuzzer target: the first byte picks the content type, the rest is the body.
// Built by the fuzz preset; run with make fuzz.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/form/form.hpp"
#include "platform/form/multipart.hpp"
#include "platform/form/test_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::string_view, 5> contentTypes{
      "application/x-www-form-urlencoded",
      "multipart/form-data; boundary=b",
      "application/json",
      "text/xml",
      "application/vnd.x+xml",
  };
  if (size == 0) return 0;
  std::string_view contentType = contentTypes[data[0] % contentTypes.size()];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::form::testing::EditForm form;
  (void)platform::form::Decode(contentType, body, form);
  (void)platform::form::FirstValue(body, contentType, body, "action");
  (void)platform::form::ParseMultipartFile(contentType, body, "file", 64);
  return 0;
}
