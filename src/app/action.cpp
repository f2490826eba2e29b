/*
 * Turns the page's action body into an ActionRequest and builds the JSON envelopes of the answer.
 * decodeActionRequest reads only the first JSON value of the body, then fills the top-level action
 * and the payload's strings through readString and the amount as a 64-bit integer. Absent or null
 * members keep their defaults, while a present member of the wrong type fails the whole decode.
 */
#include "app/action.h"

namespace vorlane::app {

namespace {

// Leaves out untouched when the key is missing or null, so the field keeps its empty default; only
// a present non-string value is an error, and the error names the key.
Status readString(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return {};
  if (!v->isString()) return unexpected(plainError(std::string(key) + " is not a string"));
  out = v->string();
  return {};
}

}  // namespace

Result<ActionRequest> decodeActionRequest(std::string_view body) {
  VORLANE_TRY(json::Prefix first, json::parseFirst(body));
  const json::Value& v = first.value;
  ActionRequest req;
  // A body of just null yields a request with an empty action, which dispatch answers as an
  // unknown action.
  if (v.isNull()) return req;
  if (!v.isObject()) return unexpected(plainError("action request is not an object"));
  VORLANE_CHECK(readString(v, "action", req.Action));
  const json::Value* p = v.find("payload");
  if (!p || p->isNull()) return req;
  if (!p->isObject()) return unexpected(plainError("payload is not an object"));
  Payload& out = req.payload;
  VORLANE_CHECK(readString(*p, "phone", out.Phone));
  VORLANE_CHECK(readString(*p, "password", out.Password));
  VORLANE_CHECK(readString(*p, "code", out.Code));
  VORLANE_CHECK(readString(*p, "id", out.ID));
  VORLANE_CHECK(readString(*p, "action", out.Action));
  VORLANE_CHECK(readString(*p, "group", out.Group));
  VORLANE_CHECK(readString(*p, "model", out.Model));
  VORLANE_CHECK(readString(*p, "requestKey", out.RequestKey));
  // When int64() gives no value for a present amount, the whole request is refused rather than the
  // amount defaulting to 0.
  if (const json::Value* amount = p->find("amount"); amount && !amount->isNull()) {
    auto n = amount->int64();
    if (!n) return unexpected(plainError("amount is not an integer"));
    out.Amount = *n;
  }
  return req;
}

std::string successEnvelope(const json::Value& data) {
  std::string out = "{\"data\":";
  json::encodeTo(out, data);
  out += ",\"ok\":true}\n";
  return out;
}

std::string failureEnvelope(std::string_view message) {
  return "{\"error\":{\"message\":" + json::quote(message) + "},\"ok\":false}\n";
}

}  // namespace vorlane::app
