// The service's catalog: which download address (and result code) answers a
// download-address request. Loaded from a JSON file:
//
//   { "entries": [
//       { "kind": 1, "address": "http://dl.example/tool.exe" },
//       { "kind": 2, "number": 5, "address": "http://dl.example/5.zip",
//       "result": 0 }, { "kind": 2, "address":
//       "http://dl.example/any-number.zip" }, { "kind": 8, "text": "setup",
//       "address": "http://dl.example/setup.exe" } ] }
//
// "kind" is 1 to 10 and "address" a string; "number" (0 to 4294967295) is
// allowed for kinds 2 to 6 and "text" (no NUL) for kinds 8 to 10; "result" (0
// to 4294967295) is optional, 0 when missing. An entry without its number or
// text answers every request of its kind that no more specific entry answers.
// No other keys are accepted, so that a misspelt key is an error rather than an
// entry that never matches; two entries for the same request are an error too.
//
// A loaded catalog is immutable; any number of threads may look it up.
#ifndef TARVO_TOOLS_SERVICE_CATALOG_H_
#define TARVO_TOOLS_SERVICE_CATALOG_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace tarvo::tools {

struct CatalogAnswer {
  std::string address;
  std::uint32_t result = 0;
};

// What a request asks for, as the service reads it from a PromotionRequest.
struct CatalogQuery {
  std::uint32_t kind = 0;
  bool has_number = false;
  std::uint32_t number = 0;
  bool has_text = false;
  std::string text;  // as received: the host's text and its terminating NUL
};

class Catalog {
 public:
  // Replaces *out with the catalog in `json`. False with a message in *error
  // (naming the entry and key at fault) and *out untouched.
  static bool Parse(const std::string& json, Catalog* out, std::string* error);

  // Parse() on the contents of the file at `path`.
  static bool Load(const std::string& path, Catalog* out, std::string* error);

  // The entry for `query`: the one with its number or text, else the kind's
  // entry without one. Null when neither exists. A received text is matched
  // without its terminating NUL; a text without one (not what the library
  // sends) still matches.
  const CatalogAnswer* Find(const CatalogQuery& query) const;

  std::size_t size() const { return entries_.size(); }

 private:
  // kind, selector present, number, text.
  using Key = std::tuple<std::uint32_t, bool, std::uint32_t, std::string>;
  std::map<Key, CatalogAnswer> entries_;
};

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_CATALOG_H_
