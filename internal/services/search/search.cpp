#include "internal/services/search/search.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/helpers/datetime.hpp"
#include "internal/mapper/tag.hpp"
#include "platform/context/run_sync.hpp"
#include "platform/log/log.hpp"
#include "platform/search/index.hpp"

namespace services::search {

namespace {

using platform::Result;
using platform::Task;
namespace text = platform::search;

// A title match ranks above a tag match, a tag match above a preview match
// and that above a match in the body.
constexpr int kTitleWeight = 8;
constexpr int kTagWeight = 4;
constexpr int kPreviewWeight = 2;
constexpr int kBodyWeight = 1;

struct SiteIndex {
  text::Index index;
  std::vector<dto::SearchHitDTO> articles;  // in the index's order, without snippets
};

std::string TagNames(const std::vector<models::Tag>& tags) {
  std::string names;
  for (const models::Tag& tag : tags) names += tag.Tag + " ";
  return names;
}

// A stored date that does not parse fails the pages that show it, but it
// shows no date here, so that the article stays findable and start-up goes on.
std::string DisplayDate(std::string_view stored) {
  const auto date = helpers::ParseDateTime(stored);
  return date ? helpers::FormatDateStr(*date) : std::string();
}

Task<Result<std::shared_ptr<const SiteIndex>>> BuildSiteIndex(interfaces::IArticleRepository& articleRepository,
                                                              interfaces::ITagRepository& tagRepository) {
  const platform::Context context;
  auto articles = co_await articleRepository.GetAll(context);  // newest first
  if (!articles) co_return platform::Fail(articles.error());

  std::vector<text::Document> documents;
  std::vector<dto::SearchHitDTO> shown;
  for (const models::Article& article : *articles) {
    if (!article.IsActive) continue;
    auto tags = co_await tagRepository.GetByArticleID(context, article.ID);
    if (!tags) co_return platform::Fail(tags.error());

    documents.push_back(text::Document{{
        {article.Title, kTitleWeight, false},
        {TagNames(*tags), kTagWeight, false},
        {article.PreviewText.String, kPreviewWeight, true},
        {text::StripMarkup(article.Text), kBodyWeight, true},
    }});
    shown.push_back(dto::SearchHitDTO{.ID = article.ID,
                                      .URL = article.URL,
                                      .Title = article.Title,
                                      .PublishTime = DisplayDate(article.PublishTime),
                                      .Tags = mapper::ConvertTagModelsToDTO(*tags),
                                      .Snippet = {}});
  }
  co_return std::make_shared<const SiteIndex>(SiteIndex{text::Index::Build(std::move(documents)), std::move(shown)});
}

// Queries read whichever index is current; a rebuild swaps the pointer when
// it is done, and the index it replaced goes when its last reader lets go.
// The pointer's lock is held only to copy or swap it, never while building.
// (libstdc++ 12's atomic shared_ptr would do as well, but it locks with a
// pointer bit that ThreadSanitizer cannot see.)
class search final : public interfaces::ISearch {
 public:
  search(interfaces::IArticleRepository& articles, interfaces::ITagRepository& tags,
         std::shared_ptr<const SiteIndex> first)
      : articleRepository(articles), tagRepository(tags), current(std::move(first)) {}

  interfaces::SearchResults Find(std::string_view query, std::size_t offset, std::size_t limit) const override {
    const std::shared_ptr<const SiteIndex> site = Current();
    text::Found found = site->index.Search(text::ParseQuery(query), offset, limit);
    interfaces::SearchResults results{.total = found.total, .hits = {}};
    for (text::Hit& hit : found.hits) {
      dto::SearchHitDTO shown = site->articles[hit.document];
      for (text::Segment& part : hit.snippet) shown.Snippet.push_back({std::move(part.text), part.marked});
      results.hits.push_back(std::move(shown));
    }
    return results;
  }

  // Asks for one more rebuild; flushes during a rebuild make one rebuild after it.
  void AskRebuild() {
    {
      const std::lock_guard lock(mutex);
      rebuildAsked = true;
    }
    asked.notify_one();
  }

 private:
  std::shared_ptr<const SiteIndex> Current() const {
    const std::lock_guard lock(currentMutex);
    return current;
  }

  void Replace(std::shared_ptr<const SiteIndex> next) {
    {
      const std::lock_guard lock(currentMutex);
      current.swap(next);
    }
    // next, the index before, is let go here, outside the lock.
  }

  void RebuildWhenAsked(const std::stop_token& stop) {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (!asked.wait(lock, stop, [&] { return rebuildAsked; })) return;
        rebuildAsked = false;
      }
      auto built = platform::RunSync(BuildSiteIndex(articleRepository, tagRepository));
      if (built) {
        Replace(std::move(*built));
      } else {
        platform::log::Print("search index not rebuilt: " + built.error().Text());
      }
    }
  }

  interfaces::IArticleRepository& articleRepository;
  interfaces::ITagRepository& tagRepository;
  mutable std::mutex currentMutex;
  std::shared_ptr<const SiteIndex> current;
  std::mutex mutex;
  std::condition_variable_any asked;
  bool rebuildAsked = false;
  // Last, so that it starts after everything it uses and is stopped first.
  std::jthread rebuilder{[this](const std::stop_token& stop) { RebuildWhenAsked(stop); }};
};

}  // namespace

platform::Result<std::unique_ptr<interfaces::ISearch>> Init(interfaces::IArticleRepository& articles,
                                                            interfaces::ITagRepository& tags,
                                                            interfaces::ICache& cache) {
  auto first = platform::RunSync(BuildSiteIndex(articles, tags));
  if (!first) return platform::Fail(first.error());
  auto built = std::make_unique<search>(articles, tags, std::move(*first));
  cache.OnFlush([&rebuilt = *built] { rebuilt.AskRebuild(); });
  return built;
}

}  // namespace services::search
