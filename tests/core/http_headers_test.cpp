/*
 * Checks the header collection used by the HTTP code. Name comparison folds only ASCII letters.
 * Lookups match names regardless of case and return the first matching value. Edits keep the
 * entries in the order they were added.
 */
#include "core/http/headers.h"

#include <gtest/gtest.h>

namespace vorlane::http {
namespace {

using Entries = std::vector<Headers::Entry>;

TEST(HttpHeaders, EqualFoldIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(equalFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(equalFold("x-a", "x_a"));
  // Non-ASCII bytes are compared as they are.
  EXPECT_FALSE(equalFold("\xc3\xa4", "\xc3\x84"));
}

TEST(HttpHeaders, LookupIsCaseInsensitiveAndGivesTheFirstValue) {
  Headers h;
  h.add("X-Trace", "1");
  h.add("x-trace", "2");
  h.add("Empty", "");
  // Both "X-Trace" entries match, and the one added first wins, so the result is "1" and not "2".
  EXPECT_EQ(h.get("X-TRACE"), "1");
  EXPECT_EQ(h.value("x-trace"), "1");
  EXPECT_TRUE(h.has("empty"));
  EXPECT_EQ(h.get("Empty"), "");
  // get tells a missing name (nullopt) apart from an empty value, while value gives "" for both.
  EXPECT_EQ(h.get("Missing"), std::nullopt);
  EXPECT_EQ(h.value("Missing"), "");
  EXPECT_FALSE(h.has("Missing"));
}

TEST(HttpHeaders, EditsKeepOrder) {
  Headers h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.add("C", "4");

  Headers replaced = h;
  replaced.set("A", "x");  // first "A" keeps its place, the later one goes
  EXPECT_EQ(replaced.entries(), (Entries{{"A", "x"}, {"B", "2"}, {"C", "4"}}));

  Headers appended = h;
  appended.set("D", "5");
  EXPECT_EQ(appended.entries(), (Entries{{"A", "1"}, {"B", "2"}, {"a", "3"}, {"C", "4"}, {"D", "5"}}));

  Headers removed = h;
  // Removal matches regardless of case, so "a" takes out both the "A" and the "a" entries.
  removed.remove("a");
  EXPECT_EQ(removed.entries(), (Entries{{"B", "2"}, {"C", "4"}}));
  removed.remove("B");
  removed.remove("C");
  EXPECT_TRUE(removed.empty());
}

}  // namespace
}  // namespace vorlane::http
