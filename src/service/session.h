#pragma once
// The signed-in session and the models it may use, with the stored JSON form.
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vorlane::service {

struct Model {
  std::string ID;
  std::string Name;
  bool Vision = false;

  json::Value toJSON() const;
  bool operator==(const Model&) const = default;
};

struct Session {
  std::string DefaultGroup;
  bool SharedDefault = false;
  std::string Origin;
  std::string Token;
  std::string NativeToken;
  std::string Cookie;
  std::string Mode;  // "legacy" or "newapi"
  std::string Secret;
  // The service's user object as received; null when absent.
  json::Value User;
  std::vector<service::Model> Models;
  std::string Model;
  // Only on route copies (the model a tool's profile pins); never stored.
  std::string PreferredModel;

  // The stored form: compact, members in declaration order, DefaultGroup and SharedDefault left out
  // when empty.
  std::string encode() const;
  // Reads the stored form; member names match without regard to case, unknown members are ignored.
  // Numbers in User keep their text, so the user's id reads the same after a restart.
  [[nodiscard]] static Result<Session> decode(std::string_view text);
};

}  // namespace vorlane::service
