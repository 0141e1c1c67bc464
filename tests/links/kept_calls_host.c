/* A host that makes several download-address calls in one process, so that each
 * call after the first may take the connection the one before it kept, and lets the
 * test change the path between them: before every call after the first it writes
 * "ready N" and waits for a line on its standard input (end of input: it stops).
 * After each call it writes "call N result R". The calls go direct, whatever proxy the
 * environment or the system names. The library's trace, with TARVO_TRACE=stderr, goes
 * to standard error.
 *   kept_calls_host SERVER LIMIT_MS CALLS */
#include <stdio.h>
#include <stdlib.h>

#include "tarvorpc.h"

int main(int argc, char** argv) {
  char line[64];
  int calls;
  int limit_ms;
  int i;
  if (argc != 4) {
    fprintf(stderr, "usage: kept_calls_host SERVER LIMIT_MS CALLS\n");
    return 2;
  }
  limit_ms = atoi(argv[2]);
  calls = atoi(argv[3]);
  /* Lines go out as they are written, also into a pipe and from a Windows program. */
  setvbuf(stdout, NULL, _IONBF, 0);
  if (RpcSetProxy("direct") != 0) {
    fprintf(stderr, "kept_calls_host: RpcSetProxy(\"direct\") failed\n");
    return 1;
  }
  for (i = 0; i < calls; ++i) {
    uint8_t buffer[256];
    uint32_t size = sizeof buffer;
    int32_t rc;
    if (i > 0) {
      printf("ready %d\n", i);
      if (fgets(line, sizeof line, stdin) == NULL) return 0;
    }
    rc = RpcRequestDownloadAddr(1, argv[1], 2, 5, limit_ms, buffer, &size);
    printf("call %d result %d\n", i, (int)rc);
  }
  return 0;
}
