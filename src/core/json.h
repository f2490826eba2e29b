#pragma once
// The JSON value of the whole program. Numbers keep the exact text they were read or made with, so a
// body passed through the gateway or a figure from the service keeps its digits. Objects keep their
// members in insertion order: records are built in declaration order, maps through sortedObject.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace vorlane::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int n);
  Value(long n);
  Value(long long n);
  Value(unsigned n);
  Value(unsigned long n);
  Value(unsigned long long n);
  Value(double d);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Number n);
  Value(Array a);
  Value(Object o);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // A number from its text, which must already be valid JSON number syntax.
  static Value number(std::string text);
  static Value object();
  static Value array();

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Typed access; each answers an empty value when the kind differs (lenient reading).
  bool boolean() const;
  const std::string& string() const;
  const std::string& numberText() const;
  const Array& items() const;
  const Object& members() const;
  Array& items();
  Object& members();

  // Member lookup that ignores ASCII case; when several members match, the last one wins, as when a
  // record is decoded member by member. Null when absent or when this is not an object.
  const Value* find(std::string_view key) const;
  // Member lookup by exact name.
  const Value* findExact(std::string_view key) const;
  Value* findExact(std::string_view key);
  // find() or a null value.
  const Value& operator[](std::string_view key) const;

  // The lenient text form: a string's content, a number's digits, "true" or "false", else empty.
  std::string text() const;
  // An integer number that fits 64 bits, written without fraction or exponent.
  std::optional<int64_t> int64() const;
  // Any number converted to the nearest double.
  std::optional<double> toDouble() const;

  // Sets a member by exact name (replacing it in place) or appends it. Turns a non-object into one.
  Value& set(std::string_view key, Value value);
  // Appends to an array. Turns a non-array into one.
  Value& push(Value value);
  // Removes every member with this exact name.
  void erase(std::string_view key);

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// Everything that touches the stored variant is defined once Member is complete: the containers of
// an incomplete type cannot be built or destroyed before.
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int n) : v_(Number{std::to_string(n)}) {}
inline Value::Value(long n) : v_(Number{std::to_string(n)}) {}
inline Value::Value(long long n) : v_(Number{std::to_string(n)}) {}
inline Value::Value(unsigned n) : v_(Number{std::to_string(n)}) {}
inline Value::Value(unsigned long n) : v_(Number{std::to_string(n)}) {}
inline Value::Value(unsigned long long n) : v_(Number{std::to_string(n)}) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(Number n) : v_(std::move(n)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::number(std::string text) {
  return Value(Number{std::move(text)});
}
inline Value Value::object() {
  return Value(Object{});
}
inline Value Value::array() {
  return Value(Array{});
}
inline Kind Value::kind() const {
  return static_cast<Kind>(v_.index());
}

// An object whose members are sorted by key, as maps are written.
Value sortedObject(Object members);

// Decodes exactly one JSON value; only white space may follow it.
Result<Value> parse(std::string_view text);

// Decodes the first JSON value of the text and reports how many bytes it took; what follows is not
// looked at. Fails when the text ends before the value does.
struct Prefix {
  Value value;
  std::size_t consumed = 0;
};
Result<Prefix> parseFirst(std::string_view text);

// True when the text is exactly one valid JSON value (white space around it allowed).
bool valid(std::string_view text);

// The one encoder: compact, members in stored order, "<" ">" "&" U+2028 U+2029 written as \u
// escapes, invalid UTF-8 replaced by U+FFFD.
std::string encode(const Value& value);
void encodeTo(std::string& out, const Value& value);
// A string as a JSON string literal, with the same escaping.
std::string quote(std::string_view text);

// Formats a double the way the encoder writes it: shortest digits, plain notation for ordinary
// magnitudes and an exponent for very small or large ones.
std::string formatDouble(double d);

}  // namespace vorlane::json
