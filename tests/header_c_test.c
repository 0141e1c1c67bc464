/* The public header compiled as C, as a C host includes it: the prototypes, the
 * callback type and the result codes must all be plain C. The program checks the
 * constants a host switches on, that the exports have the types it assigns, and
 * calls each one through the import library (calls that fail on their arguments,
 * before any connection is made, and the diagnostics). */
#include "tarvorpc.h"

#include <stdio.h>

static void TARVORPC_CALLBACK on_trace(const char* line, void* user_data) {
  (void)line; (void)user_data;
}

static void TARVORPC_CALLBACK on_reply(uint32_t command, uint32_t body_type, const void* data,
                                       uint32_t length, void* user_data, uint32_t status) {
  (void)command; (void)body_type; (void)data; (void)length; (void)user_data; (void)status;
}

int main(void) {
  int32_t(TARVORPC_CALL * create)(uint32_t, const char*, uint32_t, uint32_t, const void*,
                                  uint32_t, void*, int32_t, ReplyCallback) = &CreateRpc;
  int32_t(TARVORPC_CALL * by_number)(uint32_t, const char*, int32_t, uint32_t, int32_t,
                                     uint8_t*, uint32_t*) = &RpcRequestDownloadAddr;
  int32_t(TARVORPC_CALL * by_text)(uint32_t, const char*, int32_t, const char*, int32_t,
                                   uint8_t*, uint32_t*) = &RpcRequestDownloadAddrV2;
  int32_t(TARVORPC_CALL * set_trace)(TraceCallback, void*) = &RpcSetTraceCallback;
  int32_t(TARVORPC_CALL * last_error)(char*, uint32_t*) = &RpcGetLastErrorText;
  int32_t(TARVORPC_CALL * set_proxy)(const char*) = &RpcSetProxy;
  int32_t(TARVORPC_CALL * set_option)(const char*, const char*) = &RpcSetOption;
  int32_t(TARVORPC_CALL * cancel)(uint32_t) = &RpcCancel;
  TraceCallback trace = on_trace;
  char why[512];
  uint32_t why_size = sizeof why;
  ReplyCallback callback = on_reply;
  const int codes[] = {TARVORPC_OK,
                       TARVORPC_E_NO_ADDRESS,
                       TARVORPC_E_REPLY_TOO_LARGE,
                       TARVORPC_E_PROXY_AUTH,
                       TARVORPC_E_CANCELLED,
                       TARVORPC_E_INVALID_ARGUMENT,
                       TARVORPC_E_BUFFER_TOO_SMALL,
                       TARVORPC_E_INTERNAL};
  const int expected[] = {0, 1, 18, 19, 22, 1000, 1001, 1002};
  unsigned i;
  uint8_t buffer[8];
  uint32_t size = sizeof buffer;
  if (create == 0 || by_number == 0 || by_text == 0 || callback == 0 || set_trace == 0 ||
      last_error == 0 || set_proxy == 0 || set_option == 0 || cancel == 0 || trace == 0) {
    return 1;
  }
  if (CreateRpc(1, NULL, 1, 1, "x", 1, NULL, 1000, callback) != TARVORPC_E_NO_ADDRESS ||
      RpcRequestDownloadAddr(1, "0.0.0.0", 1, 0, 1000, buffer, NULL) !=
          TARVORPC_E_INVALID_ARGUMENT ||
      RpcRequestDownloadAddrV2(1, "0.0.0.0", 8, NULL, 1000, buffer, &size) !=
          TARVORPC_E_INVALID_ARGUMENT) {
    printf("an export answered its bad arguments wrongly\n");
    return 1;
  }
  /* The last failure was the V2 call's missing text, and it says so. */
  if (RpcGetLastErrorText(why, &why_size) != TARVORPC_OK || why_size == 0 ||
      RpcGetLastErrorText(why, NULL) != TARVORPC_E_INVALID_ARGUMENT ||
      RpcSetTraceCallback(trace, NULL) != TARVORPC_OK ||
      RpcSetTraceCallback(NULL, NULL) != TARVORPC_OK) {
    printf("a diagnostics export answered wrongly\n");
    return 1;
  }
  /* With no call in flight a cancel reaches none, and leaves the thread's last-error
   * text as it was. */
  {
    char after[512];
    uint32_t after_size = sizeof after;
    if (RpcCancel(1) != 0 || RpcGetLastErrorText(after, &after_size) != TARVORPC_OK ||
        after_size != why_size) {
      printf("RpcCancel answered wrongly\n");
      return 1;
    }
  }
  /* A malformed proxy setting is refused; the automatic choice is taken back. */
  if (RpcSetProxy("socks5://proxy:1080") != TARVORPC_E_INVALID_ARGUMENT ||
      RpcSetProxy("direct") != TARVORPC_OK || RpcSetProxy(NULL) != TARVORPC_OK) {
    printf("RpcSetProxy answered wrongly\n");
    return 1;
  }
  /* An option it does not know is refused; a known one is taken. */
  if (RpcSetOption("no_such_option", "on") != TARVORPC_E_INVALID_ARGUMENT ||
      RpcSetOption("idle_seconds", "15") != TARVORPC_OK) {
    printf("RpcSetOption answered wrongly\n");
    return 1;
  }
  for (i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
    if (codes[i] != expected[i]) {
      printf("code %u is %d, not %d\n", i, codes[i], expected[i]);
      return 1;
    }
  }
  return 0;
}
