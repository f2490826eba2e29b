/*
 * Converts a Session to and from its stored JSON text. encode writes every field except
 * PreferredModel. decode starts from a default Session and copies each present member, rejecting
 * the whole text at the first member of the wrong kind.
 */
#include "service/session.h"

namespace vorlane::service {

json::Value Model::toJSON() const {
  json::Value v = json::Value::object();
  v.set("id", ID);
  v.set("name", Name);
  v.set("vision", Vision);
  return v;
}

std::string Session::encode() const {
  json::Value v = json::Value::object();
  if (!DefaultGroup.empty()) v.set("DefaultGroup", DefaultGroup);
  if (SharedDefault) v.set("SharedDefault", true);
  v.set("Origin", Origin);
  v.set("Token", Token);
  v.set("NativeToken", NativeToken);
  v.set("Cookie", Cookie);
  v.set("Mode", Mode);
  v.set("Secret", Secret);
  // A non-object User is stored as null rather than as the value it holds.
  v.set("User", User.isObject() ? User : json::Value());
  if (Models.empty()) {
    // An empty list is written as null, and decode reads null back as an empty list, so the round
    // trip keeps Models empty.
    v.set("Models", nullptr);
  } else {
    json::Value models = json::Value::array();
    for (const auto& m : Models) models.push(m.toJSON());
    v.set("Models", std::move(models));
  }
  v.set("Model", Model);
  return json::encode(v);
}

namespace {

// Strict typing as a record decoder has it: a member of the wrong kind makes the whole text invalid,
// null leaves the field as it is.
Status readString(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.find(key);
  // An absent key and a null value both leave out untouched, so the Session defaults survive.
  if (!v || v->isNull()) return {};
  if (!v->isString())
    return unexpected(plainError("stored session: " + std::string(key) + " is not a string"));
  out = v->string();
  return {};
}

Status readBool(const json::Value& obj, std::string_view key, bool& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return {};
  if (!v->isBool())
    return unexpected(plainError("stored session: " + std::string(key) + " is not a boolean"));
  out = v->boolean();
  return {};
}

}  // namespace

Result<Session> Session::decode(std::string_view text) {
  VORLANE_TRY(json::Value v, json::parse(text));
  if (!v.isObject()) return unexpected(plainError("stored session is not an object"));
  Session s;
  VORLANE_CHECK(readString(v, "DefaultGroup", s.DefaultGroup));
  VORLANE_CHECK(readBool(v, "SharedDefault", s.SharedDefault));
  VORLANE_CHECK(readString(v, "Origin", s.Origin));
  VORLANE_CHECK(readString(v, "Token", s.Token));
  VORLANE_CHECK(readString(v, "NativeToken", s.NativeToken));
  VORLANE_CHECK(readString(v, "Cookie", s.Cookie));
  VORLANE_CHECK(readString(v, "Mode", s.Mode));
  VORLANE_CHECK(readString(v, "Secret", s.Secret));
  VORLANE_CHECK(readString(v, "Model", s.Model));
  // Unlike the string fields, User is kept as the whole JSON value; only its kind is checked, not
  // its members.
  if (const json::Value* user = v.find("User"); user && !user->isNull()) {
    if (!user->isObject()) return unexpected(plainError("stored session: User is not an object"));
    s.User = *user;
  }
  if (const json::Value* models = v.find("Models"); models && !models->isNull()) {
    if (!models->isArray()) return unexpected(plainError("stored session: Models is not a list"));
    for (const auto& item : models->items()) {
      // A null entry becomes a default Model with empty id and name, keeping the list's length and
      // positions.
      if (item.isNull()) {
        s.Models.push_back({});
        continue;
      }
      if (!item.isObject()) return unexpected(plainError("stored session: a model is not an object"));
      service::Model m;
      VORLANE_CHECK(readString(item, "id", m.ID));
      VORLANE_CHECK(readString(item, "name", m.Name));
      VORLANE_CHECK(readBool(item, "vision", m.Vision));
      s.Models.push_back(std::move(m));
    }
  }
  return s;
}

}  // namespace vorlane::service
