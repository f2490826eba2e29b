/*
 * Pins the tool catalogue and the table of desktop applications: which ids exist and in what
 * order, which belong to the main list, which executable names are searched, which desktop entries
 * are managed, and that every download page uses https. Lookups by an unknown or empty id are
 * expected to return null.
 */
#include "tools/catalog.h"

#include <gtest/gtest.h>

#include <set>

namespace vorlane::tools {
namespace {

TEST(ToolCatalog, SeventeenToolsInDisplayOrder) {
  std::vector<std::string> ids;
  for (const CatalogEntry& row : toolCatalog()) ids.push_back(row.id);
  // The order compared is the order toolCatalog() returns, so reordering the catalogue breaks this
  // test.
  EXPECT_EQ(ids, (std::vector<std::string>{"workbuddy", "dsh", "qwen", "kimi", "codebuddy", "minimax",
                                           "mimocode", "deveco", "codex", "claude", "opencode", "pi", "crush",
                                           "goose", "droid", "openclaw", "hermes"}));
  // The three tools of the main list; the rest are further tools.
  std::set<std::string> main;
  for (const CatalogEntry& row : toolCatalog())
    if (!row.more) main.insert(row.id);
  EXPECT_EQ(main, (std::set<std::string>{"workbuddy", "dsh", "kimi"}));
  // workbuddy lists no executable names; codebuddy lists two, codebuddy before cbc, the order the
  // detection tests rely on.
  EXPECT_TRUE(findCatalogEntry("workbuddy")->executables.empty());
  EXPECT_EQ(findCatalogEntry("codebuddy")->executables, (std::vector<std::string>{"codebuddy", "cbc"}));
  EXPECT_EQ(findCatalogEntry("minimax")->executables, (std::vector<std::string>{"mcode"}));
  EXPECT_EQ(findCatalogEntry("nope"), nullptr);
  EXPECT_EQ(findCatalogEntry(""), nullptr);
}

TEST(DesktopEntries, ThirteenApplicationsOfCatalogueTools) {
  std::set<std::string> managed, all;
  for (const auto& [id, entry] : desktopEntries()) {
    all.insert(id);
    EXPECT_NE(findCatalogEntry(id), nullptr) << id;
    EXPECT_FALSE(entry.names.empty()) << id;
    if (entry.managed) managed.insert(id);
  }
  // Thirteen entries, each belonging to a catalogued tool and having at least one name; the four
  // tools checked below have no entry, which together with these makes seventeen.
  EXPECT_EQ(all.size(), 13u);
  EXPECT_EQ(managed, (std::set<std::string>{"codex", "dsh", "opencode", "goose", "hermes"}));
  for (const char* without : {"workbuddy", "deveco", "pi", "crush"})
    EXPECT_EQ(findDesktopEntry(without), nullptr);
  EXPECT_EQ(findDesktopEntry("hermes")->names,
            (std::vector<std::string>{"Hermes Desktop", "Hermes Agent", "Hermes"}));
}

// The install action opens nothing but https pages.
TEST(ToolCatalog, EveryDownloadPageIsHttps) {
  for (const CatalogEntry& row : toolCatalog()) EXPECT_TRUE(row.download.starts_with("https://")) << row.id;
  for (const auto& [id, entry] : desktopEntries()) EXPECT_TRUE(entry.download.starts_with("https://")) << id;
}

}  // namespace
}  // namespace vorlane::tools
