#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/form/form.hpp"
#include "platform/form/urlencoded.hpp"

// The decoders behind DecodeFields, one per kind of body.
namespace platform::form {

// The form's bool spellings: "on", "1", "t", "true" ... true; "0", "f",
// "false" ... false; the empty value false. nullopt for anything else.
std::optional<bool> ParseBool(std::string_view text);

// Assigns the key=value pairs of a URL-encoded or multipart body.
Error AssignPairs(std::vector<Pair> pairs, std::span<const Target> targets);

Error DecodeJSON(std::string_view body, std::span<const Target> targets);
Error DecodeXML(std::string_view body, std::span<const Target> targets);

}  // namespace platform::form
