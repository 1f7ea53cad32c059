// GET /search?q=...[&page=n]: the articles the search index finds.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/plurrule.h>

#include "internal/services/handler/cached_page.hpp"
#include "internal/services/handler/handler.hpp"
#include "internal/services/handler/list_page.hpp"
#include "internal/services/handler/site.hpp"
#include "platform/form/urlencoded.hpp"
#include "platform/http/errors.hpp"
#include "platform/search/text.hpp"
#include "platform/view/html.hpp"

namespace services::handler {

namespace {

constexpr std::size_t kMaxQueryCharacters = 200;
constexpr std::size_t kMaxQueryWords = 10;
// Without paging, a page shows at most this many results.
constexpr std::size_t kShownResults = 50;

constexpr std::string_view kEmptyQuery = "Введите слово или несколько слов, которые нужно найти.";
constexpr std::string_view kLongQuery = "Слишком длинный запрос: не больше 200 символов и 10 слов.";
constexpr std::string_view kBadEscape = "Запрос не прочитан: в адресе неверная %-последовательность.";
constexpr std::string_view kNothingFound = "Ничего не найдено.";

// The undecoded value of the first key parameter, if there is one.
std::optional<std::string_view> FirstRawValue(std::string_view rawQuery, std::string_view key) {
  std::optional<std::string_view> found;
  platform::form::ForEachRawPair(rawQuery, [&](std::string_view name, std::string_view value) {
    if (!found && name == key) found = value;
  });
  return found;
}

// The text of the first "q" parameter, clean and without the trailing space;
// empty when there is none.
Result<std::string> QueryText(std::string_view rawQuery) {
  const std::optional<std::string_view> raw = FirstRawValue(rawQuery, "q");
  if (!raw) return std::string();
  auto decoded = platform::form::Unescape(*raw);
  if (!decoded) return platform::Fail(decoded.error());
  std::string clean = platform::search::CleanText(*decoded);
  if (!clean.empty() && clean.back() == ' ') clean.pop_back();
  return clean;
}

// The page a request names: 1 without "page", else a number of 2 or more,
// since page 1 lives only at the plain address.
Result<std::size_t> ResultPageNumber(std::string_view rawQuery) {
  const std::optional<std::string_view> raw = FirstRawValue(rawQuery, "page");
  if (!raw) return 1;
  if (raw->empty()) return platform::Fail(platform::http::NotFound());
  return ListPageNumber(*raw);
}

// The address of result page n of query.
std::string ResultPagePath(std::string_view query, std::size_t page) {
  std::string path = "/search?q=" + view::EscapeURLQuery(query);
  if (page > 1) path += "&page=" + std::to_string(page);
  return path;
}

std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// "Найдено: 21 статья", the noun in the Russian plural form that count takes.
// Without paging, says how many of them the page shows.
std::string CountText(std::size_t count, bool paged) {
  static const std::unique_ptr<const icu::PluralRules> rules = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> made(icu::PluralRules::forLocale(icu::Locale("ru"), status));
    return std::unique_ptr<const icu::PluralRules>(U_SUCCESS(status) ? made.release() : nullptr);
  }();
  const icu::UnicodeString category = rules ? rules->select(static_cast<std::int32_t>(count)) : "many";
  const std::string_view noun = category == "one" ? "статья" : category == "few" ? "статьи" : "статей";
  std::string text = "Найдено: " + std::to_string(count) + " " + std::string(noun);
  if (!paged && count > kShownResults) text += ", показаны первые " + std::to_string(kShownResults);
  return text;
}

// The message for a query that is no search, or nothing.
std::string_view Refusal(const Result<std::string>& query) {
  if (!query) return kBadEscape;
  if (CharacterCount(*query) > kMaxQueryCharacters) return kLongQuery;
  const std::size_t words = platform::search::Analyze(*query).size();
  if (words == 0) return kEmptyQuery;
  if (words > kMaxQueryWords) return kLongQuery;
  return {};
}

Task<Error> ServeSearch(const interfaces::IServiceProvider& sp, Ctx& ctx) {
  const std::size_t pageSize = sp.GetEnvService().GetPageSize();
  const Result<std::size_t> page = pageSize == 0 ? Result<std::size_t>(1) : ResultPageNumber(ctx.Query());
  if (!page) co_return page.error();
  const Result<std::string> query = QueryText(ctx.Query());
  view::Map data{
      {"headTitle", std::string(kSiteTitle)},
      {"headDescription", "поиск по статьям"},
      {"headKeywords", "поиск, программирование, статьи, блог"},
      {"pageTitle", "Поиск"},
      {"query", query ? *query : std::string()},
      {"noindex", true},
  };
  if (const std::string_view refusal = Refusal(query); !refusal.empty()) {
    if (*page > 1) co_return platform::http::NotFound();
    data.emplace("message", std::string(refusal));
  } else {
    const std::size_t shown = pageSize == 0 ? kShownResults : pageSize;
    const interfaces::SearchResults found = sp.GetSearchService().Find(*query, (*page - 1) * shown, shown);
    const std::size_t pages = std::max<std::size_t>((found.total + shown - 1) / shown, 1);
    if (*page > pages) co_return platform::http::NotFound();
    data.emplace("message", found.total == 0 ? std::string(kNothingFound) : std::string());
    data.emplace("count", CountText(found.total, pageSize != 0));
    data.emplace("results", view::ToValue(found.hits));
    if (pageSize != 0) {
      data.emplace("pager", PagerView(*page, pages, [&](std::size_t n) { return ResultPagePath(*query, n); }));
    }
  }
  ctx.SetHeader("X-Robots-Tag", "noindex");
  co_return ctx.Render("search", view::Value(std::move(data)), "_layout");
}

}  // namespace

platform::http::Handler SearchHandler(const interfaces::IServiceProvider& sp) {
  return platform::http::Bind(sp, ServeSearch);
}

}  // namespace services::handler
