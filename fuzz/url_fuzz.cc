// Feeds outside text to the URL parser and the percent-decoder: no crash, the error
// is either none or invalid_argument in the generic category, a failed decode leaves
// nothing behind, a decode never grows the text, and decoding in place agrees with
// decoding into another string.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/system/error_code.hpp>

#include "http/url.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code error;
  const kelo::http::url u = kelo::http::parse_url(text, error);
  if (error) {
    Check(error.value() == 22);
    Check(error.category() == boost::system::generic_category());
  }
  (void)u.port();

  std::string out;
  const bool ok = kelo::http::unescape(text, out);
  if (ok) {
    Check(out.size() <= text.size());
  } else {
    Check(out.empty());
  }
  std::string in_place = text;
  Check(kelo::http::unescape(in_place, in_place) == ok);
  Check(in_place == out);
  return 0;
}
