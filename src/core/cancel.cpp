/*
 * Forwards a stop from either given token to the one owned source.
 */
#include "core/cancel.h"

namespace vorlane::cancel {

Linked::Linked(std::stop_token a, std::stop_token b) {
  if (a.stop_possible()) a_.emplace(a, Forward{&source_});
  if (b.stop_possible()) b_.emplace(b, Forward{&source_});
}

}  // namespace vorlane::cancel
