#include "tools/service/catalog.h"

#include <nlohmann/json.hpp>

#include "tools/service/file_text.h"

namespace tarvo::tools {
namespace {

using nlohmann::json;

bool ReadUint32(const json& value, std::uint32_t* out) {
  if (!value.is_number_unsigned()) {
    // Non-negative integers parse as unsigned; anything else (negative,
    // fraction, text, boolean) is not a valid count here.
    return false;
  }
  // Read at 64 bits first, so that 4294967296 is refused instead of being cut to 0.
  const auto v = value.get<std::uint64_t>();
  if (v > 0xFFFFFFFFu) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseEntry(
    const json& entry, std::size_t index,
    std::map<std::tuple<std::uint32_t, bool, std::uint32_t, std::string>,
             CatalogAnswer>* entries,
    std::string* error) {
  const std::string where = "entry " + std::to_string(index + 1);
  if (!entry.is_object()) {
    *error = where + ": not an object";
    return false;
  }
  // Runs before the required keys are checked, so a misspelt "address" is reported as an unknown
  // key rather than as a missing address.
  for (const auto& item : entry.items()) {
    const std::string& key = item.key();
    if (key != "kind" && key != "number" && key != "text" && key != "address" &&
        key != "result") {
      *error = where + ": unknown key \"" + key + "\"";
      return false;
    }
  }
  std::uint32_t kind = 0;
  // The contains() test must come first: operator[] on a const json object requires the key to
  // exist.
  if (!entry.contains("kind") || !ReadUint32(entry["kind"], &kind) ||
      kind < 1 || kind > 10) {
    *error = where + ": \"kind\" must be a number from 1 to 10";
    return false;
  }
  // Kinds 1 and 7 fall in neither group and so take no selector at all.
  const bool number_kind = kind >= 2 && kind <= 6;
  const bool text_kind = kind >= 8;
  bool has_selector = false;
  std::uint32_t number = 0;
  std::string text;
  if (entry.contains("number")) {
    if (!number_kind) {
      *error = where + ": \"number\" is only for kinds 2 to 6";
      return false;
    }
    if (!ReadUint32(entry["number"], &number)) {
      *error = where + ": \"number\" must be a number from 0 to 4294967295";
      return false;
    }
    has_selector = true;
  }
  if (entry.contains("text")) {
    if (!text_kind) {
      *error = where + ": \"text\" is only for kinds 8 to 10";
      return false;
    }
    if (!entry["text"].is_string()) {
      *error = where + ": \"text\" must be a string";
      return false;
    }
    text = entry["text"].get<std::string>();
    // The library sends a text up to its first NUL: one with a NUL inside could
    // never be asked for.
    if (text.find('\0') != std::string::npos) {
      *error = where + ": \"text\" must not contain a NUL character";
      return false;
    }
    has_selector = true;
  }
  if (!entry.contains("address") || !entry["address"].is_string()) {
    *error = where + ": \"address\" must be a string";
    return false;
  }
  CatalogAnswer answer;
  answer.address = entry["address"].get<std::string>();
  if (entry.contains("result") &&
      !ReadUint32(entry["result"], &answer.result)) {
    *error = where + ": \"result\" must be a number from 0 to 4294967295";
    return false;
  }
  // The flag keeps a selector of 0 or "" apart from no selector: kind 3 with number 0 is (3, true,
  // 0, ""), while kind 3 alone is (3, false, 0, "").
  const auto key = std::make_tuple(kind, has_selector, number, text);
  // emplace() leaves an existing entry in place and reports false, which is how duplicates are
  // found.
  if (!entries->emplace(key, std::move(answer)).second) {
    *error = where + ": a second entry for the same kind" +
             (has_selector ? (number_kind ? " and number" : " and text")
                           : std::string()) +
             " (kind " + std::to_string(kind) + ")";
    return false;
  }
  return true;
}

}  // namespace

bool Catalog::Parse(const std::string& text, Catalog* out, std::string* error) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {  // a syntax error, or a number past a double's range
    *error = std::string("not valid JSON: ") + e.what();
    return false;
  }
  if (!doc.is_object() || !doc.contains("entries") ||
      !doc["entries"].is_array()) {
    *error = "the catalog must be an object with an \"entries\" array";
    return false;
  }
  for (const auto& item : doc.items()) {
    if (item.key() != "entries") {
      *error = "unknown top-level key \"" + item.key() + "\"";
      return false;
    }
  }
  Catalog catalog;
  const json& entries = doc["entries"];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!ParseEntry(entries[i], i, &catalog.entries_, error)) return false;
  }
  *out = std::move(catalog);
  return true;
}

bool Catalog::Load(const std::string& path, Catalog* out, std::string* error) {
  std::string text;
  std::string reason;
  if (!ReadFileText(path, &text, &reason, kMaxCatalogFileBytes)) {
    *error = "cannot read " + path + ": " + reason;
    return false;
  }
  if (!Parse(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// The pointer refers into the map, so it is good only while this catalog lives and is not assigned
// over.
const CatalogAnswer* Catalog::Find(const CatalogQuery& query) const {
  // Only the selector of the kind's own sort counts: a number sent with a text
  // kind, or a text with a number kind, is not part of what the catalog can
  // tell apart.
  const bool number_kind = query.kind >= 2 && query.kind <= 6;
  const bool text_kind = query.kind >= 8 && query.kind <= 10;
  if (number_kind && query.has_number) {
    const auto exact =
        entries_.find(Key(query.kind, true, query.number, std::string()));
    if (exact != entries_.end()) return &exact->second;
  } else if (text_kind && query.has_text) {
    std::string text = query.text;
    // Just one NUL goes: "x\0\0" becomes "x\0", which equals no stored text because ParseEntry()
    // refuses NULs, and the lookup moves on to the kind-wide entry.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    const auto exact = entries_.find(Key(query.kind, true, 0, text));
    if (exact != entries_.end()) return &exact->second;
  }
  // Reached when the query has no usable selector or its exact key is missing. Kinds outside 1 to
  // 10 find nothing here, since no such entry can be stored.
  const auto any = entries_.find(Key(query.kind, false, 0, std::string()));
  return any != entries_.end() ? &any->second : nullptr;
}

}  // namespace tarvo::tools
