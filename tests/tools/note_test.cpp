/*
 * Checks that setNote stores the given type and text as a tool's note and sets Busy only for type
 * "progress", clearing it again for error, success and info. The other tool stays untouched, and
 * an unknown ID leaves the whole list equal to its earlier copy.
 */
#include "tools/note.h"

#include <gtest/gtest.h>

#include "tools/tool.h"

namespace vorlane::tools {
namespace {

TEST(SetNote, BusyExactlyWhileProgress) {
  std::vector<Tool> tools(2);
  tools[0].ID = "kimi";
  tools[1].ID = "codex";
  struct Step {
    std::string type;
    bool busy;
  };
  for (const Step& step : std::vector<Step>{
           {"progress", true}, {"error", false}, {"progress", true}, {"success", false}, {"info", false}}) {
    setNote(tools, "kimi", step.type, "text " + step.type);
    EXPECT_EQ(tools[0].Busy, step.busy) << step.type;
    EXPECT_EQ(tools[0].Note, (ToolNote{step.type, "text " + step.type}));
  }
  EXPECT_FALSE(tools[1].Note);
  EXPECT_FALSE(tools[1].Busy);

  const std::vector<Tool> before = tools;
  setNote(tools, "nope", "progress", "x");
  EXPECT_EQ(tools, before);
}

}  // namespace
}  // namespace vorlane::tools
