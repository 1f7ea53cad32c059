#pragma once

#include <string>
#include <string_view>

#include "internal/interfaces/env.hpp"

namespace services::handler {

// The site title: "headTitle" of every public page and of the error page.
inline constexpr std::string_view kSiteTitle = "Морвалин - статьи про PHP, Go, алгоритмы";

// The site's name where a title names it after the page's own.
inline constexpr std::string_view kSiteName = "Морвалин";

// The site's domain name: a fixed value of the deployment, never taken from
// the request (its Host is the client's to choose).
inline constexpr std::string_view kSiteDomain = "morvalin.ru";

// The address every absolute link starts with: SITE_URL, or https and the domain.
inline std::string SiteURL(const interfaces::IEnv& env) {
  return env.GetSiteURL().empty() ? "https://" + std::string(kSiteDomain) : env.GetSiteURL();
}

}  // namespace services::handler
