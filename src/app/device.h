#pragma once
// The device record: this installation's id, the gateway's port and each tool's local token.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vorlane::app {

struct Device {
  std::string ID;
  int64_t Port = 0;
  std::map<std::string, std::string> Tokens;

  // Compact {"ID":...,"Port":...,"Tokens":{sorted}}.
  std::string encode() const;
};

inline constexpr std::string_view kDeviceFile = "device.json";

// Reads "device.json" from the data directory: nothing when it does not exist, the system error
// when it cannot be read, "设备设置暂时无法读取，请联系支持。" when its content is not a record.
[[nodiscard]] Result<std::optional<Device>> readDevice(const std::string& dataDir);

// Completes a record read at start: a new id (dropping port and tokens) when it has none, the
// too-short id refused, and a fresh token for every tool whose token is missing or shorter than 32.
[[nodiscard]] Result<Device> prepareDevice(std::optional<Device> stored,
                                           const std::vector<std::string>& toolIds);

}  // namespace vorlane::app
