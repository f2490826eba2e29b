// Fuzzes the YAML editor. The input is a YAML text, optionally followed by a NUL byte and an edit
// script. The property: the editor never crashes, and when it returns a text, that text reads back
// (through a separate reading of libyaml's events, not the editor's own reader) as the input's data
// with exactly the requested keys set, and every later document unchanged; otherwise the edit was
// refused.
#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml_edit.h"

namespace {

using vorlane::Status;
using vorlane::json::Value;

// Data as a reader sees it: scalars by text and resolved type, aliases by name, anchors kept.
struct Model {
  enum Kind { Scalar, Alias, Mapping, Sequence } kind = Scalar;
  std::string text;
  std::string type;
  std::string anchor;
  std::vector<Model> children;  // mappings: key, value, key, value, ...
};

// Deep equality that also compares children in order, so the editor's output must keep the input's
// key order and place added keys after them, in the order the edits added them.
bool operator==(const Model& a, const Model& b) {
  return a.kind == b.kind && a.text == b.text && a.type == b.type && a.anchor == b.anchor &&
         a.children == b.children;
}

// True only for a non-empty `s` made solely of characters from `set`, so "" or a bare "+" never
// counts as digits.
bool digitsIn(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// YAML 1.2 core schema.
std::string resolve(std::string_view t) {
  // An empty plain scalar resolves to null, as do the three spellings of null and "~".
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return "null";
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE")
    return "bool";
  std::string_view u = t;
  // The sign is stripped only for the decimal and float checks; octal and hex test `t`, so "-0x1F"
  // fails both and then ends as "str" at the final check, because the float scan stops at the 'x'.
  if (u[0] == '+' || u[0] == '-') u.remove_prefix(1);
  if (digitsIn(u, "0123456789")) return "int";
  if (t.size() > 2 && t.substr(0, 2) == "0o" && digitsIn(t.substr(2), "01234567")) return "int";
  if (t.size() > 2 && t.substr(0, 2) == "0x" && digitsIn(t.substr(2), "0123456789abcdefABCDEF")) return "int";
  // The infinities take a sign through `u`, but the NaN forms are tested on `t`, so "-.nan" falls
  // through and resolves as "str".
  if (u == ".inf" || u == ".Inf" || u == ".INF" || t == ".nan" || t == ".NaN" || t == ".NAN") return "float";
  // Float scan: digits, an optional dot with digits, at least one digit in total, then an optional
  // exponent with an optional sign and at least one digit. "1." and ".5" are floats, "." is "str".
  std::size_t i = 0, whole = 0, frac = 0;
  while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++whole;
  if (i < u.size() && u[i] == '.') {
    ++i;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++frac;
  }
  if (whole + frac == 0) return "str";
  // "1e5" scans one whole digit, the 'e' and one exponent digit and reaches the end, so it is
  // "float"; "1e" has no exponent digits and is "str".
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '+' || u[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++exp;
    if (exp == 0) return "str";
  }
  // Any character left over makes a string, e.g. "1.5x".
  return i == u.size() ? "float" : "str";
}

// Reads libyaml's events into models, one per document. Kept apart from the editor's own reader,
// which reads the same events for positions, not for data.
class Reader {
 public:
  // The parser is given the string's buffer rather than a copy of it, so `text` must outlive this
  // Reader.
  explicit Reader(const std::string& text) {
    // If initialization fails, `ok_` stays false, every parse() returns false and documents()
    // fails.
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Reader() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  // Copying is deleted because the parser state must be released exactly once, by the destructor.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Expects a stream start, then repeated document start, root node and document end until the
  // stream ends, appending one Model per document. Any other event or parse error returns false
  // with `docs` possibly filled in part; an empty stream gives zero documents and true.
  bool documents(std::vector<Model>& docs) {
    yaml_event_t e;
    if (!next(e, YAML_STREAM_START_EVENT)) return false;
    while (true) {
      if (!parse(e)) return false;
      yaml_event_type_t type = e.type;
      yaml_event_delete(&e);
      if (type == YAML_STREAM_END_EVENT) return true;
      if (type != YAML_DOCUMENT_START_EVENT) return false;
      Model root;
      // The event after the document start is the root node's first event; node() takes it and
      // deletes it.
      if (!parse(e) || !node(e, root, 0)) return false;
      docs.push_back(std::move(root));
      if (!next(e, YAML_DOCUMENT_END_EVENT)) return false;
    }
  }

 private:
  bool parse(yaml_event_t& e) { return ok_ && yaml_parser_parse(&parser_, &e) != 0; }

  // Consumes one event, deletes it and reports only whether it was of the wanted type.
  bool next(yaml_event_t& e, yaml_event_type_t want) {
    if (!parse(e)) return false;
    bool right = e.type == want;
    yaml_event_delete(&e);
    return right;
  }

  // A missing anchor or tag comes back as a null pointer and is stored as "".
  static std::string str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

  // Takes the event `e` (a node's first) and reads the node it starts.
  bool node(yaml_event_t& e, Model& m, int depth) {
    // At depth 1000 a container reads none of its children and a scalar is filled in but reported
    // as failed, so the whole document read fails.
    bool ok = depth < 1000;  // deeper input is no use to the property, and the stack is finite
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        m.anchor = str(e.data.scalar.anchor);
        // The value is taken with its length, so any embedded NUL bytes are kept.
        m.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        if (e.data.scalar.tag) {
          m.type = str(e.data.scalar.tag);
        } else {
          // An explicit tag is kept as libyaml reports it; an untagged plain scalar is resolved by
          // the core schema, and any quoted or block scalar is "str".
          m.type = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? resolve(m.text) : "str";
        }
        break;
      case YAML_ALIAS_EVENT:
        m.kind = Model::Alias;
        // An alias stores only the name it refers to, in `text`, and has no anchor of its own.
        m.text = str(e.data.alias.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool mapping = e.type == YAML_MAPPING_START_EVENT;
        m.kind = mapping ? Model::Mapping : Model::Sequence;
        m.anchor = str(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
        m.type = str(mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag);
        yaml_event_type_t end = mapping ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
        // Children are read until the matching end event; in a mapping they alternate key and
        // value. A child's failure stops the loop and fails this node.
        while (ok) {
          yaml_event_t item;
          if (!parse(item)) {
            ok = false;
            break;
          }
          if (item.type == end) {
            yaml_event_delete(&item);
            break;
          }
          m.children.emplace_back();
          // The recursive call deletes `item`, so it is not deleted here.
          ok = node(item, m.children.back(), depth + 1);
        }
        break;
      }
      default:
        // A stream or document event where a node is expected fails the read.
        ok = false;
    }
    // `e` is deleted here for every kind of event, so callers must not delete it again.
    yaml_event_delete(&e);
    return ok;
  }

  yaml_parser_t parser_;
  bool ok_ = false;
};

// Every document of the text; false when it is not YAML to libyaml.
bool readAll(const std::string& text, std::vector<Model>& docs) {
  return Reader(text).documents(docs);
}

// Builds the model a reader should see for a value the editor was asked to set. Every string is
// "str" whatever its text, so the editor must write values such as "true" or "0x1F" so that they
// read back as strings.
Model fromValue(const Value& v) {
  Model m;
  switch (v.kind()) {
    case vorlane::json::Kind::Null:
      m.text = "null";
      m.type = "null";
      break;
    case vorlane::json::Kind::Bool:
      m.text = v.boolean() ? "true" : "false";
      m.type = "bool";
      break;
    case vorlane::json::Kind::Number:
      m.text = v.numberText();
      // A number keeps its text and resolves from it, e.g. 128000 becomes "int".
      m.type = resolve(m.text);
      break;
    case vorlane::json::Kind::String:
      m.text = v.string();
      m.type = "str";
      break;
    case vorlane::json::Kind::Array:
      m.kind = Model::Sequence;
      for (const auto& item : v.items()) m.children.push_back(fromValue(item));
      break;
    case vorlane::json::Kind::Object: {
      m.kind = Model::Mapping;
      std::vector<const vorlane::json::Member*> members;
      for (const auto& member : v.members()) members.push_back(&member);
      // Object members are compared in key order, stable for duplicates. The object built in
      // values() with b, a, c is therefore expected back as a, b, c.
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
      for (const auto* member : members) {
        Model key;
        key.text = member->key;
        key.type = "str";
        m.children.push_back(std::move(key));
        m.children.push_back(fromValue(member->value));
      }
      break;
    }
  }
  return m;
}

// Keys include "true" and "1", which resolve as bool and int, as well as "", "a: b", "#", "-" and
// "*x". applyModel gives every key the type "str", so the editor must write them so they read back
// as plain strings.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = {"providers", "model", "vorlane", "a",   "b",    "default",
                                             "k",         "true",  "",        "x y", "a: b", "沃岚",
                                             "-",         "#",     "*x",      "1"};
  return k;
}

const std::vector<Value>& values() {
  static const std::vector<Value> v = [] {
    std::vector<Value> out = {"vorlane",       "true",        true,    128000,        "",
                              "http://h:1/v",  "沃岚",        nullptr, "line\nbreak", " lead",
                              "- x",           "{a}",         "yes",   "0x1F",        "a #b",
                              Value::object(), Value::array()};
    out.push_back(vorlane::json::Array{"a", "1", false});
    // Members are set in the order b, a, c, which is not sorted, so the key order fromValue
    // expects differs from the order of insertion.
    Value obj = Value::object();
    obj.set("b", 1);
    obj.set("a", vorlane::json::Array{});
    obj.set("c", "x: y");
    out.push_back(obj);
    return out;
  }();
  return v;
}

struct Op {
  bool mapOnly;                   // ymap along the path, nothing set
  std::vector<std::string> path;  // keys walked with ymap
  std::string key;
  Value value;
};

// A head byte gives mapOnly (head % 5 == 4) and a path depth of (head / 5) % 3. For example, head
// 14 is mapOnly with two path keys. One byte then picks each path key, one the key and one the
// value. Past the end, byte() returns 0, so a cut script finishes with the first entry of each
// table. At most 8 ops are read.
std::vector<Op> decodeScript(std::string_view s) {
  std::vector<Op> ops;
  std::size_t i = 0;
  auto byte = [&]() -> unsigned { return i < s.size() ? static_cast<unsigned char>(s[i++]) : 0; };
  while (i < s.size() && ops.size() < 8) {
    Op op;
    unsigned head = byte();
    op.mapOnly = head % 5 == 4;
    for (unsigned depth = (head / 5) % 3; depth > 0; --depth)
      op.path.push_back(keys()[byte() % keys().size()]);
    op.key = keys()[byte() % keys().size()];
    op.value = values()[byte() % values().size()];
    ops.push_back(std::move(op));
  }
  return ops;
}

// The same edits on the data model; false where the editor must refuse.
bool applyModel(Model& root, const std::vector<Op>& ops) {
  // Matches the first scalar key by text alone, ignoring its type, so "1" also matches a quoted
  // '1'. Alias keys and non-mappings never match.
  auto lookup = [](Model& m, const std::string& key) -> Model* {
    if (m.kind != Model::Mapping) return nullptr;
    for (std::size_t i = 0; i + 1 < m.children.size(); i += 2) {
      if (m.children[i].kind == Model::Scalar && m.children[i].text == key) return &m.children[i + 1];
    }
    return nullptr;
  };
  // Each op walks its path (plus its key when mapOnly), adding an empty mapping for each missing
  // key. Any non-mapping on the way, such as a scalar, sequence or alias, makes the whole edit one
  // that must be refused.
  for (const Op& op : ops) {
    Model* m = &root;
    std::vector<std::string> walk = op.path;
    if (op.mapOnly) walk.push_back(op.key);
    for (const auto& key : walk) {
      if (m->kind != Model::Mapping) return false;
      Model* found = lookup(*m, key);
      if (!found) {
        Model k;
        k.text = key;
        k.type = "str";
        Model empty;
        empty.kind = Model::Mapping;
        m->children.push_back(std::move(k));
        m->children.push_back(std::move(empty));
        found = &m->children.back();
      }
      m = found;
    }
    // A mapOnly op ends once its key is known to hold a mapping; nothing is set.
    if (op.mapOnly) continue;
    if (m->kind != Model::Mapping) return false;
    // An existing key is replaced in place, keeping its position and key node. The new value
    // carries no anchor, since fromValue sets none. A missing key is appended at the end.
    if (Model* found = lookup(*m, op.key)) {
      *found = fromValue(op.value);
    } else {
      Model k;
      k.text = op.key;
      k.type = "str";
      m->children.push_back(std::move(k));
      m->children.push_back(fromValue(op.value));
    }
  }
  return true;
}

// Runs on the editor's tree the same walk applyModel runs on the model: ymap for each path key,
// then ymap or yset on the op's key. An empty Status means every op went through.
Status applyEditor(vorlane::yaml::Node& root, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    vorlane::yaml::Node* n = &root;
    for (const auto& key : op.path) {
      VORLANE_TRY(n, vorlane::yaml::ymap(*n, key));
    }
    if (op.mapOnly) {
      VORLANE_CHECK(vorlane::yaml::ymap(*n, op.key));
    } else {
      VORLANE_CHECK(vorlane::yaml::yset(*n, op.key, op.value));
    }
  }
  return {};
}

// Prints the case and aborts, so the fuzzer records the input as a crash.
[[noreturn]] void broken(const char* what, const std::string& in, const std::string& out) {
  std::fprintf(stderr, "%s\n--- input\n%s\n--- output\n%s\n", what, in.c_str(), out.c_str());
  std::abort();
}

// Checks only the lead-byte ranges and that each lead is followed by the right number of
// continuation bytes.
bool utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80                ? 1
                      : c >= 0xC2 && c < 0xE0 ? 2
                      : c >= 0xE0 && c < 0xF0 ? 3
                      : c >= 0xF0 && c < 0xF5 ? 4
                                              : 0;
    // An unknown lead byte, or a sequence cut off at the end of the string, fails.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string text = input;
  // Without a script: a nested set, a top-level set and a lookup.
  std::string script("\x0b\x00\x02\x05\x01\x12\x01\x03\x04\x02\x00\x01", 12);
  // The last NUL splits the input into text and script, so the text may still hold earlier NULs,
  // which the check below rejects.
  if (std::size_t nul = input.rfind('\0'); nul != std::string::npos) {
    text = input.substr(0, nul);
    script = input.substr(nul + 1);
  }
  std::vector<Op> ops = decodeScript(script);

  auto out =
      vorlane::yaml::yamlTransform(text, [&](vorlane::yaml::Node& root) { return applyEditor(root, ops); });

  std::vector<Model> before;
  // A blank input is modelled as one empty mapping document, so edits on it must succeed and yield
  // just the edited keys.
  if (blank(text)) {
    Model empty;
    empty.kind = Model::Mapping;
    before.push_back(empty);
  } else if (!utf8(text) || text.find('\0') != std::string::npos || !readAll(text, before)) {
    return 0;  // not YAML to the reference reading either; only crashes count
  }
  // Only the first document is edited, and only if it is a mapping; the expected later documents
  // stay copies of the input's.
  bool mayEdit = !before.empty() && before[0].kind == Model::Mapping;
  std::vector<Model> expected = before;
  if (mayEdit) mayEdit = applyModel(expected[0], ops);
  // A refusal is accepted even where the model could edit, but it must carry status 400 and a
  // message.
  if (!out) {
    if (out.error().Status != 400 || out.error().Message.empty())
      broken("refusal without a message", text, "");
    return 0;
  }
  if (!mayEdit) broken("edit accepted where it must be refused", text, *out);
  std::vector<Model> after;
  if (!readAll(*out, after)) broken("output does not read back", text, *out);
  // A lost or added document fails here before the documents are compared one by one.
  if (after.size() != expected.size()) broken("documents lost or added", text, *out);
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!(after[i] == expected[i])) broken("data differs", text, *out);
  }
  return 0;
}
