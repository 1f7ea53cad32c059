/*
 * Adds and removes the rows that link articles to tags. Two free functions build the SQL text and
 * its parameters without a database, and the repository runs what they return, treating an absent
 * statement as success. However many tags are listed, one statement is sent.
 */
#include "internal/repositories/article_tag.hpp"

#include <string_view>

#include "internal/repositories/query.hpp"
#include "internal/repositories/repositories.hpp"

namespace repositories {

namespace {

constexpr std::string_view kDeleteByArticleID = "DELETE FROM article_tag WHERE article_id = ?";

}  // namespace

std::optional<Statement> BuildLinkInsert(std::int64_t articleID, const std::vector<std::int64_t>& tagIDs) {
  if (tagIDs.empty()) return std::nullopt;
  Statement statement{"INSERT INTO article_tag (article_id, tag_id) VALUES ", {}};
  for (std::int64_t tagID : tagIDs) {
    // Each tag binds two parameters, so 1000 tags make 2000 of them.
    statement.text += "(?, ?),";
    statement.params.emplace_back(articleID);
    statement.params.emplace_back(tagID);
  }
  // Drops the comma after the last pair: for two tags the loop leaves "(?, ?),(?, ?),".
  statement.text.pop_back();
  return statement;
}

std::optional<Statement> BuildLinkDelete(std::int64_t articleID, const std::vector<std::int64_t>& tagIDs) {
  if (tagIDs.empty()) return std::nullopt;
  Statement statement{"DELETE FROM article_tag WHERE article_id = ? AND tag_id IN (", {articleID}};
  for (std::int64_t tagID : tagIDs) {
    statement.text += "?,";
    statement.params.emplace_back(tagID);
  }
  // The last comma becomes the closing bracket, so "IN (?,?," ends as "IN (?,?)". With an empty
  // list this would overwrite the opening bracket, which the early return prevents.
  statement.text.back() = ')';
  return statement;
}

class articleTagRepository final : public interfaces::IArticleTagRepository {
 public:
  explicit articleTagRepository(std::shared_ptr<Executor> db) : db(std::move(db)) {}

  Task<Error> Add(const Context& ctx, std::int64_t articleID, std::vector<std::int64_t> tagIDs) override {
    co_return co_await Run(ctx, BuildLinkInsert(articleID, tagIDs));
  }

  Task<Error> Delete(const Context& ctx, std::int64_t articleID, std::vector<std::int64_t> tagIDs) override {
    co_return co_await Run(ctx, BuildLinkDelete(articleID, tagIDs));
  }

  Task<Error> DeleteByArticleID(const Context& ctx, std::int64_t articleID) override {
    co_return co_await ExecOnly(*db, ctx, kDeleteByArticleID, Params(articleID));
  }

 private:
  Task<Error> Run(const Context& ctx, std::optional<Statement> statement) {
    // A default Error means success, so an empty list is not a failure.
    if (!statement) co_return Error{};
    // The statement is a by-value parameter, so its text stays alive in this coroutine's frame
    // until the execution has finished.
    co_return co_await ExecOnly(*db, ctx, statement->text, std::move(statement->params));
  }

  std::shared_ptr<Executor> db;
};

std::unique_ptr<interfaces::IArticleTagRepository> NewArticleTagRepository(std::shared_ptr<Executor> db) {
  return std::make_unique<articleTagRepository>(std::move(db));
}

}  // namespace repositories
