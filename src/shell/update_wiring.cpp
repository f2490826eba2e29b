/*
 * Builds the self-update chain in a fixed order: provider, then key, then an engine whose event
 * callback forwards to a controller that does not exist yet, then the controller, which is written
 * into the callback's shared slot and wrapped as the App's updater. A failure at any of the first
 * three steps logs one line and returns nullptr, leaving App::Updates untouched.
 */
#include "shell/update_wiring.h"

#include "app/startup_log.h"
#include "updates/linux_engine.h"

namespace vorlane::shell {

Result<std::shared_ptr<updates::Engine>> linuxEngine(updates::Provider provider, std::string key,
                                                     updates::EventFunc emit) {
  updates::LinuxEngineOptions options;
  // The engine compares releases against the version compiled into this build.
  options.version = std::string(app::kVersion);
  options.publicKey = std::move(key);
  options.emit = std::move(emit);
  return std::make_shared<updates::LinuxEngine>(
      std::make_shared<const updates::Provider>(std::move(provider)), std::move(options));
}

std::shared_ptr<updates::Controller> setUpUpdates(app::App& app, UpdateSources sources) {
  if (!sources.engine) sources.engine = linuxEngine;
  auto provider = sources.provider();
  // The key is only asked for when the provider succeeded; otherwise the provider's error is
  // reused, so the single check below covers both.
  auto key = provider ? sources.key() : Result<std::string>(unexpected(provider.error()));
  if (!provider || !key) {
    app::logLine(kUpdatesUnavailable);
    return nullptr;
  }

  // The engine exists before the controller it reports to; events can only come from a download,
  // which the controller itself starts, so the slot is filled before the first one.
  auto target = std::make_shared<std::weak_ptr<updates::Controller>>();
  // The callback holds only a weak pointer, so it does not keep the controller alive; an event
  // arriving after the controller is gone is dropped.
  updates::EventFunc deliver = [target](std::string_view name, const json::Value& data) {
    if (name != updates::kDownloadProgressEvent && name != updates::kVerifyingEvent) return;
    if (auto controller = target->lock()) controller->Event(name, data);
  };
  auto engine = sources.engine(std::move(*provider), std::move(*key), std::move(deliver));
  // A successful result holding a null engine counts as unavailable too.
  if (!engine || !*engine) {
    app::logLine(kUpdatesUnavailable);
    return nullptr;
  }

  std::shared_ptr<updates::Controller> controller =
      updates::NewController(std::move(*engine), std::move(sources.controller));
  *target = controller;
  app.Updates = std::make_shared<ControllerUpdater>(controller);
  return controller;
}

}  // namespace vorlane::shell
