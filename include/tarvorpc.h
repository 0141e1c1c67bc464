/* tarvorpc: ask a remote service where to download something, or send it any other
 * command.
 *
 * Each function runs one whole call synchronously on the calling thread: it connects
 * to TCP port 80 of `server`, sends a hello and then the call's own request, waits for
 * the replies within `time_limit_ms`, and returns a result code (TARVORPC_OK or one of
 * the TARVORPC_E_* values below). Any number of host threads may call at once.
 *
 * Windows: the functions are exported from tarvorpc.dll by ordinal (1, 2, 3; the proxy
 * setting 4; the diagnostics 5 and 6; the connection options 7; cancelling 8) and by
 * name, with the __stdcall convention; the callbacks are __cdecl.
 *
 * Connections: a call that ends cleanly leaves its connection open for the next call
 * to the same server (and proxy) for up to 15 s, so that later calls skip the TCP
 * handshake; RpcSetOption changes that (see there).
 *
 * Proxies: each call goes direct or through an HTTP proxy, chosen per call: the setting
 * of RpcSetProxy, else the environment (http_proxy, no_proxy), else (Windows) the
 * user's Internet settings and the machine's WinHTTP setting, else direct. A proxy
 * that cannot be reached gives the codes a server would (3, 4).
 *
 * Diagnostics: RpcGetLastErrorText gives the calling thread's reason for its last
 * failed call in one line. The call trace (one line per step of every call) goes to
 * the callback set with RpcSetTraceCallback and, for hosts that cannot call it, where
 * the environment variable TARVO_TRACE says, read once per process: "stderr", "debug"
 * (Windows: OutputDebugStringA) or a file path (lines appended). Neither is on unless
 * asked for. No trace line holds the envelope key, a body or reply byte, the machine
 * identifier or a password; outside text in it has its control and non-ASCII bytes
 * written as \xNN.
 *
 * Signed replies: a library built with a reply verify key (an Ed25519 public key)
 * hands a host a reply only when the service signed it for this very request. Any
 * other reply ends the call with TARVORPC_E_REPLY_UNSIGNED, with no callback and the
 * caller's buffer and size untouched. A library built without one accepts replies as
 * they come.
 */
#ifndef TARVORPC_H_
#define TARVORPC_H_

#include <stdint.h>

#if defined(_WIN32)
#define TARVORPC_CALL __stdcall
#define TARVORPC_CALLBACK __cdecl
#if defined(TARVORPC_BUILDING)
#define TARVORPC_API /* exported by ordinal from the module definition file */
#else
#define TARVORPC_API __declspec(dllimport)
#endif
#else
#define TARVORPC_CALL
#define TARVORPC_CALLBACK
#define TARVORPC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. They are never renumbered. */
enum {
  TARVORPC_OK = 0,                      /* every request was answered */
  TARVORPC_E_NO_ADDRESS = 1,            /* the server text yields no usable address (or is empty or holds a blank or control byte) */
  TARVORPC_E_NO_SOCKET = 2,             /* creating the socket failed */
  TARVORPC_E_CONNECT = 3,               /* the connection attempt failed */
  TARVORPC_E_CONNECT_TIMEOUT = 4,       /* the connection was not made within the connect wait */
  TARVORPC_E_HELLO_SEND = 5,            /* sending the hello request failed */
  TARVORPC_E_HELLO_SEND_TIMEOUT = 6,    /* the time limit ran out while sending the hello request */
  TARVORPC_E_HELLO_REFUSED = 7,         /* the hello's answer had status 100, or grew too large without completing */
  TARVORPC_E_HELLO_TIMEOUT = 8,         /* no answer to the hello request within the time limit */
  TARVORPC_E_HELLO_CLOSED = 9,          /* the connection closed or failed while waiting for the hello's answer */
  TARVORPC_E_HELLO_BAD_HTTP = 10,       /* the hello's answer was not a valid HTTP response */
  TARVORPC_E_REQUEST_SEND = 11,         /* sending the request failed */
  TARVORPC_E_REQUEST_SEND_TIMEOUT = 12, /* the time limit ran out while sending the request */
  TARVORPC_E_REQUEST_TOO_LARGE = 13,    /* the request is larger than the largest packet; nothing was sent */
  TARVORPC_E_REPLY_CLOSED = 14,         /* the connection closed or failed while waiting for the reply */
  TARVORPC_E_REPLY_TIMEOUT = 15,        /* no reply to the request within the time limit */
  /* 16 is never returned. */
  TARVORPC_E_REPLY_BAD_HTTP = 17,       /* the reply was not a valid HTTP response */
  TARVORPC_E_REPLY_TOO_LARGE = 18,      /* the reply grew to the largest packet size without completing */
  TARVORPC_E_PROXY_AUTH = 19,           /* the proxy kept asking for authentication that could not be given */
  TARVORPC_E_REPLY_UNSIGNED = 20,       /* (a library built with a reply verify key) the reply was unsigned or its signature did not verify: nothing of it was handed over */
  /* 21 is kept for calls over TLS. */
  TARVORPC_E_CANCELLED = 22,            /* RpcCancel stopped the call: no callback after it, the buffer and its size untouched */
  TARVORPC_E_INVALID_ARGUMENT = 1000,   /* invalid argument or kind; nothing was sent */
  TARVORPC_E_BUFFER_TOO_SMALL = 1001,   /* the reply text does not fit (or buffer is null); *buffer_size holds the length needed */
  TARVORPC_E_INTERNAL = 1002            /* internal failure (out of memory); nothing of the call was kept */
};

/* Receives the reply of CreateRpc, at most once, on the calling thread, before
 * CreateRpc returns. `data` holds `length` deciphered bytes and is valid only during
 * the callback; `status` is the service's status for the request (0: accepted). The
 * callback must not throw or unwind through the library. */
typedef void(TARVORPC_CALLBACK* ReplyCallback)(uint32_t command, uint32_t body_type,
                                               const void* data, uint32_t length,
                                               void* user_data, uint32_t status);

/* Sends one request with `command` and a body of `body_length` bytes at `body` (not read
 * when `body_length` is 0) as block type `body_type` (its low 16 bits), and hands the
 * reply to `callback` (may be NULL) with `user_data`. `client_id`: the first nonzero
 * value any call of the process passes is sent by every request of the process.
 * `time_limit_ms` bounds the whole call; 0 or less means 2147483647. Returns a result
 * code. (Windows ordinal 1.) */
TARVORPC_API int32_t TARVORPC_CALL CreateRpc(uint32_t client_id, const char* server,
                                             uint32_t command, uint32_t body_type,
                                             const void* body, uint32_t body_length,
                                             void* user_data, int32_t time_limit_ms,
                                             ReplyCallback callback);

/* Asks for the download address of `kind` 1 to 6 (kinds 2 to 6 send `number`) and copies
 * it into `buffer`. On entry `*buffer_size` holds the buffer's size; on TARVORPC_OK it
 * holds the text's length: the buffer is zero-filled and the text copied to its start,
 * so it ends in a zero byte only when the buffer is larger than the text. An empty text
 * gives TARVORPC_OK with `*buffer_size` 0 and the buffer untouched. When the text does
 * not fit, or `buffer` is NULL, the result is TARVORPC_E_BUFFER_TOO_SMALL with the
 * needed length in `*buffer_size`: grow the buffer and call again (the call is made
 * anew). On any other failure `buffer` and `*buffer_size` are left as they were.
 * (Windows ordinal 2.) */
TARVORPC_API int32_t TARVORPC_CALL RpcRequestDownloadAddr(uint32_t client_id,
                                                          const char* server, int32_t kind,
                                                          uint32_t number,
                                                          int32_t time_limit_ms,
                                                          uint8_t* buffer,
                                                          uint32_t* buffer_size);

/* As RpcRequestDownloadAddr, for `kind` 7 to 10; kinds 8 to 10 send the zero-terminated
 * `text` (with its zero byte), kind 7 does not read it. (Windows ordinal 3.) */
TARVORPC_API int32_t TARVORPC_CALL RpcRequestDownloadAddrV2(uint32_t client_id,
                                                            const char* server, int32_t kind,
                                                            const char* text,
                                                            int32_t time_limit_ms,
                                                            uint8_t* buffer,
                                                            uint32_t* buffer_size);

/* Sets the proxy of the process's calls that start from now on; any thread may call it
 * at any time. NULL: the automatic choice (the environment, then the system's
 * settings); "" or "direct": no proxy; otherwise "[http://][user[:password]@]host[:port]"
 * with the user and password percent-encoded ("%40" for "@") and port 80 when none is
 * given. Basic credentials go to a proxy that asks for Basic; on Windows a proxy that
 * asks for NTLM or Negotiate gets them, or the logged-on user's when the setting holds
 * none. Returns TARVORPC_OK, or TARVORPC_E_INVALID_ARGUMENT for a malformed setting,
 * with the setting unchanged. (Windows ordinal 4.) */
TARVORPC_API int32_t TARVORPC_CALL RpcSetProxy(const char* proxy);

/* Receives one line of the call trace: zero-terminated, without a line end, valid only
 * during the callback. Called on the thread of the call that the line is about, while
 * that call runs. The callback must not throw or unwind through the library, and must
 * not call the library's functions. */
typedef void(TARVORPC_CALLBACK* TraceCallback)(const char* line, void* user_data);

/* Sends every trace line of the process's calls from now on to `callback` with
 * `user_data`; NULL turns the callback off. Calls already running may still deliver
 * lines to the previous callback until they end. Independent of TARVO_TRACE: when both
 * are set, each gets every line. Returns TARVORPC_OK. (Windows ordinal 5.) */
TARVORPC_API int32_t TARVORPC_CALL RpcSetTraceCallback(TraceCallback callback, void* user_data);

/* Copies the calling thread's one-line reason for its last failed call (for example
 * "connect to 203.0.113.10:80 failed after 1 ms: connection refused (ECONNREFUSED
 * 111)") into `buffer`, with the buffer protocol of RpcRequestDownloadAddr: on
 * TARVORPC_OK `*buffer_size` holds the text's length and the buffer is zero-filled
 * with the text at its start; TARVORPC_E_BUFFER_TOO_SMALL with the needed length when
 * it does not fit or `buffer` is NULL. The text is empty (TARVORPC_OK, `*buffer_size`
 * 0) when the thread's last call succeeded or it has made none. Asking does not change
 * it. TARVORPC_E_INVALID_ARGUMENT when `buffer_size` is NULL. (Windows ordinal 6.) */
TARVORPC_API int32_t TARVORPC_CALL RpcGetLastErrorText(char* buffer, uint32_t* buffer_size);

/* Sets one option of the process's calls that start from now on; any thread may call
 * it at any time. Options, with their defaults first:
 *   "connection_reuse" "on" | "off": keep a connection open after a call that ended
 *     cleanly (every answer read whole, no "Connection: close", no error) for the next
 *     call to the same server and route; a call on a kept connection that the service
 *     closed meanwhile opens a new one, once. "off" closes the kept ones: every call
 *     then has a connection of its own, as before this option existed.
 *   "idle_seconds" "15" | "0" to "60": how long a connection may stay unused and still
 *     be taken; "0" keeps none. At most 4 per server and 16 in the process are kept.
 *   "echo_reuse" "off" | "on": a call on a kept connection sends its request at once
 *     with the echo text of the previous call there, without a hello: one round trip
 *     instead of two. It relies on the service answering status 100 to an echo text it
 *     no longer accepts, which makes the call fall back to a hello; tarvo-service does.
 * The environment variable TARVO_OPTIONS ("connection_reuse=off,idle_seconds=5"),
 * read once per process before the first call or RpcSetOption, sets the same for hosts
 * that cannot call this; its malformed items are passed over. Returns TARVORPC_OK, or
 * TARVORPC_E_INVALID_ARGUMENT for an unknown name or a NULL or malformed value, with
 * no option changed and the reason as the last-error text. (Windows ordinal 7.) */
TARVORPC_API int32_t TARVORPC_CALL RpcSetOption(const char* name, const char* value);

/* Stops every call in flight in this process that was made with this `client_id` (the
 * argument of the call, whatever its requests send): each ends as soon as it can with
 * TARVORPC_E_CANCELLED, with no callback after this returns and its buffer and size
 * untouched. Not sticky: a call that starts after RpcCancel returns runs as usual, so
 * a host that stops for good stops starting calls too. Returns how many calls it
 * reached (0 when none with that identifier was in flight, which changes nothing), or
 * -1 on an internal failure. Safe from any thread, also from inside the reply callback
 * of another call; it only signals the calls and never waits for them to end. Not for
 * a signal handler (it takes a lock): signal a thread of the host's own there, which
 * then calls this. (Windows ordinal 8.) */
TARVORPC_API int32_t TARVORPC_CALL RpcCancel(uint32_t client_id);

#ifdef __cplusplus
}
#endif

#endif /* TARVORPC_H_ */
