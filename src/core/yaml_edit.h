#pragma once
// Editing of YAML files that users also edit by hand. The text is parsed into a tree that remembers
// where each node came from; edits change the tree through ymap and yset; the writer then prints the
// whole first document again with four-space block indentation, copying every unchanged scalar and
// flow collection from the source and keeping comments and blank lines beside the entries they belong
// to. Documents after the first are kept byte for byte.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vorlane::yaml {

enum class Kind {
  None,  // a fresh node, becomes a mapping when a key is looked up or set in it
  Scalar,
  Mapping,
  Sequence,
  Alias,
};

class Node {
 public:
  struct Impl;  // layout and source positions, private to the editor

  Node();
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Kind kind() const;
  // The decoded text of a scalar, or the anchor name an alias refers to.
  const std::string& text() const;
  // Pairs of a mapping or items of a sequence.
  std::size_t size() const;
  // Key of pair i of a mapping; null for sequence items.
  const Node* key(std::size_t i) const;
  // Value of pair i of a mapping, or item i of a sequence.
  const Node& value(std::size_t i) const;
  // The value of the first pair whose scalar key text equals `key`; null when absent or not a mapping.
  const Node* get(std::string_view key) const;

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Document {
 public:
  struct Impl;

  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The first document's root node; null when the text holds no document (only comments).
  Node* root();
  const Node* root() const;

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses the text. Empty or blank text is replaced by the YAML text of `fallback` as the writer
// writes it (an empty object gives "{}\n"). Unparsable text is refused.
Result<Document> yamlDoc(std::string_view text, const json::Value& fallback);

// The value under `key` in a mapping (a fresh node becomes one), appending the key with an empty
// mapping when it is missing. Refused inside scalars, empty values, aliases and sequences.
Result<Node*> ymap(Node& node, std::string_view key);

// Sets `key` in a mapping to `value`: the matching pair's value is replaced whole, a missing key is
// appended. Objects become mappings with sorted keys, lists sequences, other values scalars (plain
// where that reads back as the same value, quoted otherwise).
Status yset(Node& node, std::string_view key, const json::Value& value);

// True when the tree can be written: collections hold complete pairs and items, and every alias
// refers to an anchor that precedes it.
bool validYAMLStructure(const Document& doc);

// The whole text with the first document written again. Refused when the writer cannot print the
// tree so that it reads back as the same data.
Result<std::string> yamlText(const Document& doc);

// The YAML transform of a configuration transaction: parse (blank text starts from "{}"), require one
// root mapping, run `edit` on it, check the structure and write the text back.
Result<std::string> yamlTransform(std::string_view current, const std::function<Status(Node& root)>& edit);

// The data of a node as JSON: plain scalars resolved by the YAML core schema (null, booleans,
// JSON-compatible numbers), other scalars as strings, keys by their text, aliases as null.
json::Value data(const Node& node);

}  // namespace vorlane::yaml
