-- The blog's tables. Safe to apply again: every table is created only
-- when it is missing. The program itself never creates or migrates them.
--
-- Texts are utf8mb4 with utf8mb4_general_ci, the collation the client
-- announces, so comparisons between columns and bound parameters never mix
-- collations. That collation ignores letter case, so the url lookups do too:
-- /article/News and /article/news find the same article. The url columns are
-- unique under that same comparison, so a lookup never has two candidates and
-- two saves of one URL racing past the editor's check cannot both land.
--
-- VARCHAR(255) holds the 255 characters the edit forms allow.

CREATE TABLE IF NOT EXISTS article (
  id            BIGINT       NOT NULL AUTO_INCREMENT,
  url           VARCHAR(255) NOT NULL,
  -- DATETIME without fractional seconds reads back as YYYY-MM-DD HH:MM:SS
  -- and sorts in time order.
  publish_time  DATETIME     NOT NULL,
  title         VARCHAR(255) NOT NULL,
  image         VARCHAR(255) NULL,
  text          LONGTEXT     NOT NULL,
  preview_text  VARCHAR(255) NULL,
  meta_keywords VARCHAR(255) NULL,
  meta_desc     VARCHAR(255) NULL,
  is_active     TINYINT      NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY article_url (url),
  -- The public lists filter on is_active = 1 and order by publish_time DESC.
  KEY article_published (is_active, publish_time),
  KEY article_publish_time (publish_time),
  CONSTRAINT article_is_active_flag CHECK (is_active IN (0, 1))
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- tag.id is the primary key, so grouping by it while selecting url and tag
-- is accepted under any sql_mode.
CREATE TABLE IF NOT EXISTS tag (
  id  BIGINT       NOT NULL AUTO_INCREMENT,
  tag VARCHAR(255) NOT NULL,
  url VARCHAR(255) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY tag_url (url)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_general_ci;

-- One row links one article to one tag.
--
-- A link exists at most once: the primary key forbids equal rows, so adding
-- a link that is already there fails as a whole instead of making an article
-- appear twice in its tag's list. The key also serves the lookups by article;
-- article_tag_tag serves the lookups by tag.
--
-- No foreign keys: the program deletes an article's links itself before the
-- article, and a deleted tag's links stay in place (they join with no tag, and
-- the tag still counts as in use until they go). A cascade or a restriction
-- would change both of those behaviours.
CREATE TABLE IF NOT EXISTS article_tag (
  article_id BIGINT NOT NULL,
  tag_id     BIGINT NOT NULL,
  PRIMARY KEY (article_id, tag_id),
  KEY article_tag_tag (tag_id, article_id)
) ENGINE = InnoDB;

-- One row whose number every administrative save raises in its own
-- transaction. Each instance over the database reads it on a timer and
-- empties its page cache when it changed, so that instances serving one
-- database never keep showing pages that a save on another one changed. A
-- database without this table serves one instance alone, as before.
CREATE TABLE IF NOT EXISTS cache_generation (
  id         TINYINT NOT NULL,
  generation BIGINT  NOT NULL,
  PRIMARY KEY (id),
  CONSTRAINT cache_generation_one_row CHECK (id = 1)
) ENGINE = InnoDB;

INSERT IGNORE INTO cache_generation (id, generation) VALUES (1, 0);
