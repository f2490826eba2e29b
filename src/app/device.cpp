/*
 * Reads, completes and writes the device record kept in the data directory. readDevice tells a
 * missing file (no record) apart from a read error and from malformed content (a user-facing
 * error). prepareDevice then supplies the id and the tokens, and encode produces the compact JSON
 * that App::New writes atomically.
 */
#include "app/device.h"

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"

namespace vorlane::app {

std::string Device::encode() const {
  json::Value v = json::Value::object();
  v.set("ID", ID);
  v.set("Port", static_cast<long long>(Port));
  json::Object tokens;
  for (const auto& [id, token] : Tokens) tokens.push_back({id, token});
  v.set("Tokens", json::Value(std::move(tokens)));  // std::map iterates in key order
  return json::encode(v);
}

namespace {

Error unreadable() {
  return fail("设备设置暂时无法读取，请联系支持。");
}

Result<Device> decodeDevice(std::string_view text) {
  auto parsed = json::parse(text);
  // A file holding just null decodes to an empty record, which prepareDevice then gives a fresh
  // id.
  if (!parsed || !(parsed->isObject() || parsed->isNull())) return unexpected(unreadable());
  Device d;
  const json::Value& v = *parsed;
  if (const json::Value* id = v.find("ID"); id && !id->isNull()) {
    if (!id->isString()) return unexpected(unreadable());
    d.ID = id->string();
  }
  if (const json::Value* port = v.find("Port"); port && !port->isNull()) {
    auto n = port->int64();
    if (!n) return unexpected(unreadable());
    d.Port = *n;
  }
  if (const json::Value* tokens = v.find("Tokens"); tokens && !tokens->isNull()) {
    if (!tokens->isObject()) return unexpected(unreadable());
    for (const auto& m : tokens->members()) {
      // A null token is kept as an empty string, so prepareDevice sees it as too short and renews
      // it.
      if (m.value.isNull()) {
        d.Tokens[m.key] = "";
        continue;
      }
      if (!m.value.isString()) return unexpected(unreadable());
      d.Tokens[m.key] = m.value.string();
    }
  }
  return d;
}

}  // namespace

Result<std::optional<Device>> readDevice(const std::string& dataDir) {
  VORLANE_TRY(std::optional<std::string> text, files::readOptional(files::join(dataDir, kDeviceFile)));
  if (!text) return std::optional<Device>();
  VORLANE_TRY(Device d, decodeDevice(*text));
  return std::optional<Device>(std::move(d));
}

Result<Device> prepareDevice(std::optional<Device> stored, const std::vector<std::string>& toolIds) {
  Device d = stored ? std::move(*stored) : Device{};
  // A missing id discards the port and tokens as well, so the record starts over.
  if (d.ID.empty()) d = Device{crypto::randomToken(), 0, {}};
  if (d.ID.size() < 8) return unexpected(fail("设备设置无效，请联系支持。"));
  for (const auto& id : toolIds) {
    auto it = d.Tokens.find(id);
    // Example: a 20-character token is replaced; tokens of ids not in toolIds are neither added
    // nor removed.
    if (it == d.Tokens.end() || it->second.size() < 32) d.Tokens[id] = crypto::randomToken();
  }
  return d;
}

}  // namespace vorlane::app
