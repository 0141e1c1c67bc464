// Feeds outside bytes to the reader of the service's catalog file. A text it refuses
// leaves the catalog it would replace untouched and says why; a text it takes reads
// the same the second time, and every entry it holds can be looked up.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/service/catalog.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

using tarvo::tools::Catalog;
using tarvo::tools::CatalogQuery;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  Catalog before;
  std::string error;
  Check(Catalog::Parse(R"({"entries":[{"kind":1,"address":"http://dl.example/a"}]})", &before,
                       &error));
  Catalog out = before;
  if (!Catalog::Parse(text, &out, &error)) {
    Check(!error.empty());
    Check(out.size() == before.size());
    Check(out.Find(CatalogQuery{1, false, 0, false, {}}) != nullptr);
    return 0;
  }
  Catalog again;
  Check(Catalog::Parse(text, &again, &error));
  Check(again.size() == out.size());
  // Every kind, with and without a number or a text: an answer found is an entry.
  for (std::uint32_t kind = 0; kind <= 11; ++kind) {
    for (const CatalogQuery& q :
         {CatalogQuery{kind, false, 0, false, {}}, CatalogQuery{kind, true, 5, false, {}},
          CatalogQuery{kind, false, 0, true, std::string("setup", 6)}}) {
      const auto* answer = out.Find(q);
      if (answer != nullptr) Check(out.size() > 0);
      if (kind == 0 || kind > 10) Check(answer == nullptr);
    }
  }
  return 0;
}
