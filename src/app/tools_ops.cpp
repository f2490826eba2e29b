// The App's operations on the tool list.
#include "app/app.h"
#include "tools/detect.h"
#include "tools/scan.h"

namespace vorlane::app {

void App::Scan() {
  std::vector<tools::Tool> fresh = tools::Tools(Home);
  std::lock_guard lock(mu);
  tools::adoptScan(tools, std::move(fresh), Data);
}

}  // namespace vorlane::app
