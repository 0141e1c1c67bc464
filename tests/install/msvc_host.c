/* A host as an MSVC-style toolchain builds it (clang-cl and lld-link with their
 * defaults, so /SAFESEH on x86), linked against the installed tarvorpc.lib. It needs no
 * C run-time: it declares the three kernel32 functions it uses and starts at HostMain.
 * Each export is called once the way that needs no service, and must give the result
 * code of that case. */
#include <tarvorpc.h>

typedef void* Handle;
__declspec(dllimport) Handle __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* data, uint32_t size,
                                              uint32_t* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(uint32_t code);

#define STD_OUTPUT_HANDLE ((uint32_t)-11)

static void Say(const char* text) {
  uint32_t size = 0;
  uint32_t written = 0;
  while (text[size] != '\0') ++size;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, size, &written, 0);
}

static void SayNumber(int32_t value) {
  char text[12];
  int at = 11;
  uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
  text[at] = '\0';
  do {
    text[--at] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) text[--at] = '-';
  Say(text + at);
}

void __cdecl HostMain(void) {
  uint8_t buffer[64];
  uint32_t sizes[4] = {sizeof buffer, sizeof buffer, sizeof buffer, sizeof buffer};
  /* 0.0.0.0 gives no usable address: 1, before any traffic. Kind 11 is no kind: 1000,
   * nothing sent. */
  const struct {
    const char* what;
    int32_t got;
    int32_t want;
  } calls[] = {
      {"CreateRpc 0.0.0.0", CreateRpc(1, "0.0.0.0", 8, 0, 0, 0, 0, 1000, 0),
       TARVORPC_E_NO_ADDRESS},
      {"RpcRequestDownloadAddr 0.0.0.0",
       RpcRequestDownloadAddr(1, "0.0.0.0", 2, 5, 1000, buffer, &sizes[0]),
       TARVORPC_E_NO_ADDRESS},
      {"RpcRequestDownloadAddrV2 0.0.0.0",
       RpcRequestDownloadAddrV2(1, "0.0.0.0", 8, "setup", 1000, buffer, &sizes[1]),
       TARVORPC_E_NO_ADDRESS},
      {"RpcRequestDownloadAddr kind 11",
       RpcRequestDownloadAddr(1, "127.0.0.1", 11, 0, 1000, buffer, &sizes[2]),
       TARVORPC_E_INVALID_ARGUMENT},
      {"RpcRequestDownloadAddrV2 kind 11",
       RpcRequestDownloadAddrV2(1, "127.0.0.1", 11, "x", 1000, buffer, &sizes[3]),
       TARVORPC_E_INVALID_ARGUMENT},
  };
  int ok = 1;
  unsigned i;
  for (i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    Say(calls[i].what);
    Say(": ");
    SayNumber(calls[i].got);
    Say(calls[i].got == calls[i].want ? "\r\n" : " (wrong)\r\n");
    ok &= calls[i].got == calls[i].want;
  }
  {
    /* The diagnostics through the import library: the last failure (kind 11) has a
     * reason, and the trace callback can be set and cleared. */
    char why[512];
    uint32_t why_size = sizeof why;
    const int32_t got = RpcGetLastErrorText(why, &why_size);
    Say("RpcGetLastErrorText: ");
    SayNumber(got);
    Say(got == TARVORPC_OK && why_size > 0 ? "\r\n" : " (wrong)\r\n");
    ok &= got == TARVORPC_OK && why_size > 0;
    ok &= RpcSetTraceCallback(0, 0) == TARVORPC_OK;
    /* The proxy setting through the import library: a bad one refused, NULL taken. */
    ok &= RpcSetProxy("ftp://proxy") == TARVORPC_E_INVALID_ARGUMENT;
    ok &= RpcSetProxy(0) == TARVORPC_OK;
    /* The connection options through the import library. */
    ok &= RpcSetOption("no_such_option", "on") == TARVORPC_E_INVALID_ARGUMENT;
    ok &= RpcSetOption("connection_reuse", "on") == TARVORPC_OK;
    /* Cancelling through the import library: no call is in flight, none is reached. */
    ok &= RpcCancel(1) == 0;
  }
  Say(ok ? "host ok\r\n" : "host FAILED\r\n");
  ExitProcess(ok ? 0 : 1);
}
