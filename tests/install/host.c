/* A tiny host built against the installed package: it links the library (no
 * run-time loading) and makes two calls that need no service: a kind out of
 * range and a server that gives no address; then a cancel, which reaches none. */
#include <stdio.h>
#include <tarvorpc.h>

int main(void) {
  uint8_t buffer[16] = {0};
  uint32_t size = sizeof buffer;
  int32_t result =
      RpcRequestDownloadAddr(1, "127.0.0.1", 0, 0, 1000, buffer, &size);
  if (result != TARVORPC_E_INVALID_ARGUMENT || size != sizeof buffer) {
    printf("kind 0: result %d, size %u\n", (int)result, (unsigned)size);
    return 1;
  }
  result = RpcRequestDownloadAddrV2(1, "0.0.0.0", 8, "x", 1000, buffer, &size);
  if (result != TARVORPC_E_NO_ADDRESS) {
    printf("server 0.0.0.0: result %d\n", (int)result);
    return 1;
  }
  result = RpcCancel(1);
  if (result != 0) {
    printf("cancel with no call in flight: %d\n", (int)result);
    return 1;
  }
  printf("host ok\n");
  return 0;
}
