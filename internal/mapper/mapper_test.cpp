/*
 * Checks the conversions between stored records, view records and editor forms by building a model
 * or form literal, converting it and comparing the whole result. The article tests start from one
 * fully filled record and change just the fields under test, so a failure points at those fields.
 * Dates are the part that can fail: the stored form goes in, and either the display form, the
 * editor form or an error comes out. The conversions from a form back to a model return plain
 * values and have no error path.
 */
#include <gtest/gtest.h>

#include "internal/mapper/article.hpp"
#include "internal/mapper/tag.hpp"

namespace mapper {
namespace {

using platform::sql::NullString;

// The base record has each optional text set and valid, so a test that wants NULL has to reset the
// field itself. It is returned by value, and changes in one test don't reach another.
models::Article storedArticle() {
  return models::Article{
      .ID = 12,
      .URL = "first",
      .Title = "Первая",
      .PublishTime = "2021-03-05 10:00:00",
      .Text = "<p>текст</p>",
      .PreviewText = {"кратко", true},
      .IsActive = true,
      .Image = {"/img/a.png", true},
      .MetaKeywords = {"k", true},
      .MetaDescription = {"d", true},
  };
}

// The URL is derived from the ID, so preview(3, ...) carries "u3" and stays recognisable after
// conversion.
models::ArticlePreview preview(std::int64_t id, std::string publishTime) {
  return models::ArticlePreview{.ID = id,
                                .URL = "u" + std::to_string(id),
                                .Title = "t",
                                .PublishTime = std::move(publishTime),
                                .PreviewText = {"p", true},
                                .Image = {"/i.png", true}};
}

TEST(ArticleToDTO, CopiesFieldsAndPrintsTheDisplayDate) {
  auto dto = ConvertArticleModelToDTO(storedArticle());
  ASSERT_TRUE(dto.has_value());
  // The time of day is dropped, the day loses its leading zero and the month is spelled out in
  // Russian: "2021-03-05 10:00:00" gives "5 марта 2021".
  EXPECT_EQ(*dto, (dto::ArticleDTO{.ID = 12,
                                   .URL = "first",
                                   .Title = "Первая",
                                   .PublishTime = "5 марта 2021",
                                   .Text = "<p>текст</p>",
                                   .Image = "/img/a.png",
                                   .MetaKeywords = "k",
                                   .MetaDescription = "d"}));
}

TEST(ArticleToDTO, NullTextsBecomeEmpty) {
  models::Article article = storedArticle();
  // An empty initializer makes a NullString that is not valid, which stands for a NULL column.
  article.Image = {};
  article.MetaKeywords = {};
  article.MetaDescription = {};
  auto dto = ConvertArticleModelToDTO(article);
  ASSERT_TRUE(dto.has_value());
  // The view record holds plain strings, so a NULL and a stored empty text look the same from here
  // on.
  EXPECT_EQ(dto->Image, "");
  EXPECT_EQ(dto->MetaKeywords, "");
  EXPECT_EQ(dto->MetaDescription, "");
}

TEST(ArticleToDTO, BadDateIsTheError) {
  models::Article article = storedArticle();
  // This date is valid in the editor form, but the stored form needs the time as well, so the two
  // forms can't be swapped.
  article.PublishTime = "2021-03-05";
  auto dto = ConvertArticleModelToDTO(article);
  ASSERT_FALSE(dto.has_value());
  // The error text quotes the rejected value, which lets a reader find the broken row.
  EXPECT_NE(dto.error().Text().find("2021-03-05"), std::string::npos);
}

TEST(ArticleListToDTO, KeepsOrderAndFailsWholeListOnOneBadDate) {
  models::Article second = storedArticle();
  second.ID = 13;
  // A leap day: 2020 has a 29 February, so the calendar check has to accept it.
  second.PublishTime = "2020-02-29 00:00:00";
  auto list = ConvertArticleModelsToDTO({storedArticle(), second});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, 12);
  EXPECT_EQ((*list)[1].ID, 13);
  EXPECT_EQ((*list)[1].PublishTime, "29 февраля 2020");

  // The first article still converts, yet the result is an error and not a shortened list.
  second.PublishTime = "0000-00-00 00:00:00";
  EXPECT_FALSE(ConvertArticleModelsToDTO({storedArticle(), second}).has_value());
}

TEST(PreviewListToDTO, ConvertsInOrder) {
  // The IDs go in as 3, 1 and must come out that way; sorting by ID or by ascending date would
  // swap them.
  auto list = ConvertArticlePreviewModelsToDTO({preview(3, "2022-05-01 08:00:00"), preview(1, "2019-01-01 00:00:00")});
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // Tags stays empty because the preview model carries none; whoever needs them on the cards has
  // to fill them in after the conversion.
  EXPECT_EQ((*list)[0], (dto::ArticlePreviewDTO{.ID = 3,
                                                .URL = "u3",
                                                .Title = "t",
                                                .PublishTime = "1 мая 2022",
                                                .PreviewText = "p",
                                                .Image = "/i.png",
                                                .Tags = {}}));
  EXPECT_EQ((*list)[1].ID, 1);
  EXPECT_EQ((*list)[1].PublishTime, "1 января 2019");
}

TEST(PreviewListToDTO, NullPreviewTextBecomesEmpty) {
  models::ArticlePreview p = preview(1, "2021-03-05 10:00:00");
  p.PreviewText = {};
  auto list = ConvertArticlePreviewModelsToDTO({p});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->at(0).PreviewText, "");
}

TEST(PreviewListToDTO, OneBadDateInTheMiddleFailsTheList) {
  // The bad record sits between two good ones, so neither a check of just the first nor of just
  // the last would notice it.
  auto list = ConvertArticlePreviewModelsToDTO(
      {preview(1, "2021-03-05 10:00:00"), preview(2, "0000-00-00 00:00:00"), preview(3, "2021-03-05 10:00:00")});
  ASSERT_FALSE(list.has_value());
  // Month 00 is what the error names, although the day of this date is 00 too.
  EXPECT_NE(list.error().Text().find("month out of range"), std::string::npos);
}

TEST(ListsToDTO, EmptyGivesEmpty) {
  // An empty list has no date to parse, so it succeeds with an empty result and is not an error.
  auto previews = ConvertArticlePreviewModelsToDTO({});
  ASSERT_TRUE(previews.has_value());
  EXPECT_TRUE(previews->empty());
  auto articles = ConvertArticleModelsToDTO({});
  ASSERT_TRUE(articles.has_value());
  EXPECT_TRUE(articles->empty());
  EXPECT_TRUE(ConvertTagModelsToDTO({}).empty());
}

TEST(TagsToDTO, CopiesByNameInOrder) {
  // The tag model declares Tag before URL and the view record URL before Tag. Both are strings, so
  // a copy by position would compile and swap them; "PHP" against "php" makes that visible.
  auto tags = ConvertTagModelsToDTO({{.ID = 7, .Tag = "PHP", .URL = "php"}, {.ID = 2, .Tag = "Go", .URL = "go"}});
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], (dto::TagDTO{.ID = 7, .URL = "php", .Tag = "PHP"}));
  EXPECT_EQ(tags[1], (dto::TagDTO{.ID = 2, .URL = "go", .Tag = "Go"}));
}

TEST(ArticleToForm, EditorDateChosenTagsAndNoPostedTags) {
  models::Article article = storedArticle();
  // The form has plain strings too, so this NULL must show up as an empty PreviewText.
  article.PreviewText = {};
  auto form =
      ConvertArticleModelToForm(article, {{.ID = 2, .Tag = "a", .URL = "a"}, {.ID = 5, .Tag = "b", .URL = "b"}});
  ASSERT_TRUE(form.has_value());
  // The linked tags 2 and 5 become map keys with the value true, while Tags, which holds posted
  // texts, stays empty. The date is cut to "2021-03-05", so the time of day doesn't reach the
  // editor.
  EXPECT_EQ(*form, (models::ArticleForm{.ID = 12,
                                        .Title = "Первая",
                                        .Image = "/img/a.png",
                                        .URL = "first",
                                        .Text = "<p>текст</p>",
                                        .PreviewText = "",
                                        .MetaKeywords = "k",
                                        .MetaDescription = "d",
                                        .IsActive = true,
                                        .PublishTime = "2021-03-05",
                                        .Tags = {},
                                        .ActiveTags = {{2, true}, {5, true}}}));
}

TEST(ArticleToForm, BadDateIsTheError) {
  models::Article article = storedArticle();
  // April has 30 days, so a plain check for 1 to 31 would let this date through.
  article.PublishTime = "2021-04-31 00:00:00";
  auto form = ConvertArticleModelToForm(article, {});
  ASSERT_FALSE(form.has_value());
  EXPECT_NE(form.error().Text().find("day out of range"), std::string::npos);
}

TEST(FormToArticle, OnlyTheEmptyTextBecomesNull) {
  // The single space in MetaKeywords has to stay a valid text, since just the empty string turns
  // into NULL. "abc" as the publish time shows that this direction copies the date unparsed. Tags
  // and ActiveTags are filled to show that they have no counterpart in the article model; links
  // are stored separately.
  models::ArticleForm form{.ID = 4,
                           .Title = "T",
                           .Image = "/img/a.png",
                           .URL = "u",
                           .Text = "x",
                           .PreviewText = "",
                           .MetaKeywords = " ",
                           .MetaDescription = "",
                           .IsActive = true,
                           .PublishTime = "abc",
                           .Tags = {"1", "2"},
                           .ActiveTags = {{1, true}}};
  EXPECT_EQ(ConvertArticleFormToModel(form), (models::Article{.ID = 4,
                                                              .URL = "u",
                                                              .Title = "T",
                                                              .PublishTime = "abc",
                                                              .Text = "x",
                                                              .PreviewText = NullString{"", false},
                                                              .IsActive = true,
                                                              .Image = NullString{"/img/a.png", true},
                                                              .MetaKeywords = NullString{" ", true},
                                                              .MetaDescription = NullString{"", false}}));
}

TEST(FormToTag, CopiesTheFields) {
  // Name and URL differ in letter case, so swapping the two string fields would fail the
  // comparison.
  EXPECT_EQ(ConvertTagFormToModel({.ID = 3, .Tag = "Go", .URL = "go"}),
            (models::Tag{.ID = 3, .Tag = "Go", .URL = "go"}));
}

}  // namespace
}  // namespace mapper
