/*
 * Stores and reads articles through fixed SQL texts with bound parameters. Reads hand a select and
 * a matching scan function to the shared query helpers, which return one record or a list; writes
 * turn the article into parameters with one function that serves both insert and update. The
 * column order in a SQL text and the argument order in its scan or parameter function form a pair,
 * and changing one means changing the other. Links to tags live in another table and are not
 * touched by writes here.
 */
#include <string_view>

#include "internal/repositories/query.hpp"
#include "internal/repositories/repositories.hpp"

namespace repositories {

namespace {

// There is no filter on is_active, so drafts are listed as well, unlike in the two preview
// selects.
constexpr std::string_view kSelectAll =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active FROM article "
    "ORDER BY publish_time DESC";
constexpr std::string_view kSelectAllPreview =
    "SELECT id, url, publish_time, title, preview_text, image FROM article WHERE is_active = 1 ORDER BY publish_time "
    "DESC";
// The join gives one row per matching link, so an article appears once as long as a link to the
// same tag can't be stored twice.
constexpr std::string_view kSelectPreviewByTagID =
    "SELECT a.id, a.url, a.publish_time, a.title, a.preview_text, a.image FROM article a, article_tag at WHERE "
    "a.is_active = 1 AND at.article_id = a.id AND at.tag_id = ? ORDER BY a.publish_time DESC";
// Drafts are found too; a caller that shows the article publicly has to look at IsActive itself.
constexpr std::string_view kSelectByURL =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active FROM article "
    "WHERE url = ? LIMIT 1";
constexpr std::string_view kSelectByID =
    "SELECT id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active FROM article "
    "WHERE id = ? LIMIT 1";
constexpr std::string_view kInsert =
    "INSERT INTO article (url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The id is the tenth and last placeholder, after the nine data columns.
constexpr std::string_view kUpdate =
    "UPDATE article SET url = ?, publish_time = ?, title = ?, image = ?, text = ?, preview_text = ?, meta_keywords = "
    "?,  meta_desc = ?, is_active = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM article WHERE id = ?";

// Columns in select order: id, url, publish_time, title, image, text,
// preview_text, meta_keywords, meta_desc, is_active.
Error ScanArticle(const Row& row, models::Article& a) {
  // Scanning goes by position. Several neighbours share a type, such as PreviewText and
  // MetaKeywords, so a wrong order would compile and fill the wrong fields.
  return row.Scan(&a.ID, &a.URL, &a.PublishTime, &a.Title, &a.Image, &a.Text, &a.PreviewText, &a.MetaKeywords,
                  &a.MetaDescription, &a.IsActive);
}

// Columns in select order: id, url, publish_time, title, preview_text, image.
Error ScanPreview(const Row& row, models::ArticlePreview& p) {
  // Here the preview text comes before the image, the reverse of the full article's order.
  return row.Scan(&p.ID, &p.URL, &p.PublishTime, &p.Title, &p.PreviewText, &p.Image);
}

// The nine data columns in the order of the insert and the update; the ID is
// never among them.
std::vector<Param> DataColumns(models::Article& m) {
  // The strings are moved out, so the article's texts must not be read after this call. The ID
  // isn't touched and remains usable.
  return Params(std::move(m.URL), std::move(m.PublishTime), std::move(m.Title), std::move(m.Image), std::move(m.Text),
                std::move(m.PreviewText), std::move(m.MetaKeywords), std::move(m.MetaDescription), m.IsActive);
}

}  // namespace

class articleRepository final : public interfaces::IArticleRepository {
 public:
  explicit articleRepository(std::shared_ptr<Executor> db) : db(std::move(db)) {}

  // The article is taken by value and so lives in the coroutine's frame, but the context is a
  // reference and has to outlive the awaited task.
  Task<Result<std::int64_t>> Add(const Context& ctx, models::Article m) override {
    auto inserted = co_await db->Exec(ctx, kInsert, DataColumns(m));
    if (!inserted) co_return platform::Fail(inserted.error());
    // The ID is the one the database assigned; any m.ID passed in is ignored.
    co_return inserted->LastInsertId();
  }

  Task<Error> Delete(const Context& ctx, std::int64_t id) override {
    co_return co_await ExecOnly(*db, ctx, kDelete, Params(id));
  }

  Task<Result<std::vector<models::Article>>> GetAll(const Context& ctx) override {
    co_return co_await QueryList<models::Article>(*db, ctx, kSelectAll, Params(), ScanArticle);
  }

  Task<Result<std::vector<models::ArticlePreview>>> GetAllPreview(const Context& ctx) override {
    co_return co_await QueryList<models::ArticlePreview>(*db, ctx, kSelectAllPreview, Params(), ScanPreview);
  }

  Task<Result<models::Article>> GetByID(const Context& ctx, std::int64_t id) override {
    co_return co_await QueryOne<models::Article>(*db, ctx, kSelectByID, Params(id), ScanArticle);
  }

  Task<Result<models::Article>> GetByURL(const Context& ctx, std::string url) override {
    co_return co_await QueryOne<models::Article>(*db, ctx, kSelectByURL, Params(std::move(url)), ScanArticle);
  }

  Task<Result<std::vector<models::ArticlePreview>>> GetPreviewByTagID(const Context& ctx, std::int64_t tagID) override {
    co_return co_await QueryList<models::ArticlePreview>(*db, ctx, kSelectPreviewByTagID, Params(tagID), ScanPreview);
  }

  Task<Error> Update(const Context& ctx, models::Article m) override {
    std::vector<Param> params = DataColumns(m);
    // Must follow the data columns, to land on the placeholder of WHERE id = ?.
    params.emplace_back(m.ID);
    co_return co_await ExecOnly(*db, ctx, kUpdate, std::move(params));
  }

 private:
  std::shared_ptr<Executor> db;
};

std::unique_ptr<interfaces::IArticleRepository> NewArticleRepository(std::shared_ptr<Executor> db) {
  return std::make_unique<articleRepository>(std::move(db));
}

}  // namespace repositories
