#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/form/urlencoded.hpp"

namespace platform::form {

// The parameters after the media type ("; name=value" or name="quoted"),
// names in lower case; malformed parameters are an error.
Result<std::vector<Pair>> ParseParams(std::string_view params);

// The name and value of every text part (a form-data part without a file
// name) of a multipart/form-data body, in order. The boundary comes from the
// content type's parameter.
Result<std::vector<Pair>> ParseMultipart(std::string_view contentType, std::string_view body);

// A file part (a form-data part with a file name) of a multipart body.
struct FilePart {
  std::string name;
  std::string filename;     // as the client sent it; never a path to trust
  std::string contentType;  // as the client declared it; never a type to trust
  std::string data;
};

// The body held no file part under the key.
extern const Error ErrNoFile;
// The body held more than one file part under the key.
extern const Error ErrManyFiles;
// The file part's data was longer than the limit.
extern const Error ErrFileTooLarge;

// The one file part under key of a multipart/form-data body, at most
// maxBytes long. Text parts are skipped; a malformed body is an error.
Result<FilePart> ParseMultipartFile(std::string_view contentType, std::string_view body, std::string_view key,
                                    std::size_t maxBytes);

}  // namespace platform::form
