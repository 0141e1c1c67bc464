// tarvo-rpc's entry point on Windows: the wide arguments (linked with -municode),
// converted to UTF-8, so that a server name, a text or a path outside the ANSI code
// page arrives as it was typed.
#include <string>
#include <vector>

#include "tools/rpc/host_os.h"
#include "tools/rpc/utf8.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> texts;
  for (int i = 0; i < argc; ++i) texts.push_back(tarvo::tools::WideToUtf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return tarvo::tools::RunTool(argc, pointers.data());
}
