#pragma once

#include <string>

namespace platform::sql {

// A nullable text column: with Valid off the database value is NULL and
// String is empty.
struct NullString {
  std::string String;
  bool Valid = false;

  friend bool operator==(const NullString&, const NullString&) = default;
};

}  // namespace platform::sql
