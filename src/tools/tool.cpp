/*
 * Builds the JSON that the page reads for a launch choice, a tool and the whole list. Each choice
 * and the note are nested through their own toJson.
 */
#include "tools/tool.h"

namespace vorlane::tools {

json::Value toJson(const LaunchChoice& choice) {
  json::Value out = json::Value::object();
  out.set("mode", choice.Mode);
  out.set("installed", choice.Installed);
  return out;
}

json::Value toJson(const Tool& tool) {
  json::Value out = json::Value::object();
  if (tool.OpenOnly) out.set("openOnly", true);
  if (!tool.LaunchMode.empty()) out.set("launchMode", tool.LaunchMode);
  if (!tool.Choices.empty()) {
    json::Value choices = json::Value::array();
    for (const LaunchChoice& choice : tool.Choices) choices.push(toJson(choice));
    out.set("choices", std::move(choices));
  }
  out.set("id", tool.ID);
  out.set("name", tool.Name);
  out.set("subtitle", tool.Subtitle);
  out.set("installed", tool.Installed);
  out.set("connected", tool.Connected);
  out.set("busy", tool.Busy);
  out.set("more", tool.More);
  // Unlike the launch fields above, which are left out when empty, note is always present, so the
  // page can tell "no note" from a missing key.
  out.set("note", tool.Note ? toJson(*tool.Note) : json::Value());
  return out;
}

json::Value toJson(const std::vector<Tool>& tools) {
  json::Value out = json::Value::array();
  for (const Tool& tool : tools) out.push(toJson(tool));
  return out;
}

}  // namespace vorlane::tools
