/*
 * Reads and writes tags and their links to articles. A method binds its values in the order of the
 * statement's question marks and leaves the running to QueryList, QueryOne or ExecOnly, with
 * ScanTag or ScanLink filling the records. When nothing matches, the list reads give an empty
 * list, while GetByID and GetByURL give ErrNoRows. The executor is the only state, so the same
 * code serves the pool and a transaction.
 */
#include <string_view>

#include "internal/repositories/query.hpp"
#include "internal/repositories/repositories.hpp"

namespace repositories {

namespace {

constexpr std::string_view kSelectAll = "SELECT id, url, tag FROM tag";
// The join gives one row per link, and the grouping folds them: a tag on three published articles
// comes once, not three times.
constexpr std::string_view kSelectAllUsed =
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND at.article_id IN(SELECT id FROM "
    "article WHERE is_active = 1) GROUP BY t.id";
constexpr std::string_view kSelectByArticleID =
    "SELECT t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id AND at.article_id = ?";
// Sorted so that the links of one article stand together, by rising tag id: (1, 2), (1, 5), (2,
// 2). A tag is repeated for each article that has it.
constexpr std::string_view kSelectLinksOfPublished =
    "SELECT at.article_id, t.id, t.url, t.tag FROM article_tag at, tag t, article a WHERE t.id = at.tag_id AND "
    "a.id = at.article_id AND a.is_active = 1 ORDER BY at.article_id, t.id";
// The article table is not joined, so links of drafts are included, and so would be links whose
// article row is gone.
constexpr std::string_view kSelectAllLinks =
    "SELECT at.article_id, t.id, t.url, t.tag FROM article_tag at, tag t WHERE t.id = at.tag_id "
    "ORDER BY at.article_id, t.id";
constexpr std::string_view kSelectByID = "SELECT id, url, tag FROM tag WHERE id = ? LIMIT 1";
constexpr std::string_view kSelectByURL = "SELECT id, url, tag FROM tag WHERE url = ? LIMIT 1";
// Looks at article_tag alone, so a link from a draft counts, and so does one whose tag row has
// been deleted.
constexpr std::string_view kCountLinks = "SELECT COUNT(tag_id) FROM article_tag WHERE tag_id = ?";
// Here and in the update the name comes before the url, the reverse of the selects; Add and Update
// must bind in this order.
constexpr std::string_view kInsert = "INSERT INTO tag (tag, url) VALUES (?, ?)";
constexpr std::string_view kUpdate = "UPDATE tag SET tag = ?, url = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM tag WHERE id = ?";

// Columns in select order: id, url, tag (the record's order is ID, Tag, URL).
Error ScanTag(const Row& row, models::Tag& t) { return row.Scan(&t.ID, &t.URL, &t.Tag); }

// The targets follow the column order of both link selects; a column added or moved there must be
// changed here too.
Error ScanLink(const Row& row, models::ArticleTagLink& l) {
  return row.Scan(&l.ArticleID, &l.LinkedTag.ID, &l.LinkedTag.URL, &l.LinkedTag.Tag);
}

}  // namespace

class tagRepository final : public interfaces::ITagRepository {
 public:
  explicit tagRepository(std::shared_ptr<Executor> db) : db(std::move(db)) {}

  Task<Error> Add(const Context& ctx, models::Tag m) override {
    // The record's ID is not bound; the database chooses the id, and the caller has to read it
    // back.
    co_return co_await ExecOnly(*db, ctx, kInsert, Params(std::move(m.Tag), std::move(m.URL)));
  }

  Task<Error> Delete(const Context& ctx, std::int64_t id) override {
    // Removes the tag row only. An id that matches nothing is still a success.
    co_return co_await ExecOnly(*db, ctx, kDelete, Params(id));
  }

  Task<Result<std::vector<models::Tag>>> GetAll(const Context& ctx) override {
    co_return co_await QueryList<models::Tag>(*db, ctx, kSelectAll, Params(), ScanTag);
  }

  Task<Result<std::vector<models::Tag>>> GetAllUsed(const Context& ctx) override {
    co_return co_await QueryList<models::Tag>(*db, ctx, kSelectAllUsed, Params(), ScanTag);
  }

  Task<Result<std::vector<models::Tag>>> GetByArticleID(const Context& ctx, std::int64_t id) override {
    co_return co_await QueryList<models::Tag>(*db, ctx, kSelectByArticleID, Params(id), ScanTag);
  }

  Task<Result<std::vector<models::ArticleTagLink>>> GetLinksOfPublished(const Context& ctx) override {
    co_return co_await QueryList<models::ArticleTagLink>(*db, ctx, kSelectLinksOfPublished, Params(), ScanLink);
  }

  Task<Result<std::vector<models::ArticleTagLink>>> GetAllLinks(const Context& ctx) override {
    co_return co_await QueryList<models::ArticleTagLink>(*db, ctx, kSelectAllLinks, Params(), ScanLink);
  }

  Task<Result<models::Tag>> GetByID(const Context& ctx, std::int64_t id) override {
    co_return co_await QueryOne<models::Tag>(*db, ctx, kSelectByID, Params(id), ScanTag);
  }

  // The argument is matched against the url column, not against the tag's name.
  Task<Result<models::Tag>> GetByURL(const Context& ctx, std::string tag) override {
    co_return co_await QueryOne<models::Tag>(*db, ctx, kSelectByURL, Params(std::move(tag)), ScanTag);
  }

  // A count always yields its one row, so this never reports no rows.
  Task<Result<bool>> IsUsed(const Context& ctx, std::int64_t id) override {
    Result<std::int64_t> links = co_await QueryOne<std::int64_t>(*db, ctx, kCountLinks, Params(id), ScanNumber);
    // A failed read stays an error, so that it is not mistaken for an unused tag.
    if (!links) co_return platform::Fail(links.error());
    co_return *links > 0;
  }

  Task<Error> Update(const Context& ctx, models::Tag m) override {
    // The id is bound last, for the question mark in the WHERE clause.
    co_return co_await ExecOnly(*db, ctx, kUpdate, Params(std::move(m.Tag), std::move(m.URL), m.ID));
  }

 private:
  std::shared_ptr<Executor> db;
};

std::unique_ptr<interfaces::ITagRepository> NewTagRepository(std::shared_ptr<Executor> db) {
  return std::make_unique<tagRepository>(std::move(db));
}

}  // namespace repositories
