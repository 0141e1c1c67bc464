// tarvo-rpc's entry point on POSIX: the arguments are bytes, UTF-8 in a UTF-8 locale.
#include "tools/rpc/host_os.h"

int main(int argc, char** argv) { return tarvo::tools::RunTool(argc, argv); }
