#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/interfaces/env.hpp"
#include "platform/error/error.hpp"

// Storing the images that the owner uploads from the editor.
namespace services::handler::admin {

// Where uploaded files are served from.
inline constexpr std::string_view kUploadsURL = "/uploads";
// The largest file an upload may carry.
inline constexpr std::size_t kMaxUploadBytes = 4 * 1024 * 1024;

// UPLOAD_DIR, or web/uploads of the project when the file does not give it;
// relative to the working directory like the server's other paths.
std::filesystem::path UploadRoot(const interfaces::IEnv& env);

// A given UPLOAD_DIR must name an existing directory; the default one is
// made on the first upload.
platform::Error CheckUploadRoot(const interfaces::IEnv& env);

// The file name extension of an image recognised by its first bytes (PNG,
// JPEG, WebP, GIF); nothing for anything else, whatever its name or type.
std::optional<std::string_view> ImageExtension(std::string_view data);

// Stores data under root as YYYY/MM/<random>.<extension> (the month of now,
// local time) and returns that relative path. The file is written unnamed,
// synced and only then linked under its name, which never replaces a file:
// a crash leaves either the whole file or nothing.
platform::Result<std::string> StoreImage(const std::filesystem::path& root, std::string_view data,
                                         std::string_view extension, std::time_t now);

}  // namespace services::handler::admin
