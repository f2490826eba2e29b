// The signed-in session's life: resume at start and the periodic poll.
#include "app/app.h"

namespace vorlane::app {

void App::Resume() {}

void App::Poll() {}

}  // namespace vorlane::app
