#pragma once

#include <string_view>

namespace services::handler {

// The site title: "headTitle" of every public page and of the error page.
inline constexpr std::string_view kSiteTitle = "Морвалин - статьи про PHP, Go, алгоритмы";

}  // namespace services::handler
