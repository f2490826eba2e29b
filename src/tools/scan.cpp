/*
 * Preferences go onto the fresh list before the state is carried over. A tool that is new to the
 * list keeps its scan defaults, and a tool missing from the fresh list is dropped along with its
 * state.
 */
#include "tools/scan.h"

#include "tools/launch_target.h"

namespace vorlane::tools {

void adoptScan(std::vector<Tool>& current, std::vector<Tool> fresh, const std::string& data) {
  applyLaunchPreferences(fresh, data);
  for (Tool& tool : fresh) {
    for (const Tool& old : current) {
      if (old.ID != tool.ID) continue;
      tool.Connected = old.Connected;
      tool.Note = old.Note;
      tool.Busy = old.Busy;
      break;
    }
  }
  current = std::move(fresh);
}

}  // namespace vorlane::tools
