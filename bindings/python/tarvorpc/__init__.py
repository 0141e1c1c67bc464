"""Python binding of tarvorpc: ask a tarvorpc service where to download something,
or send it any other command.

    import tarvorpc
    address = tarvorpc.download_address("rpc.example.net", kind=1)

Every function runs one whole call on the calling thread and returns when it ends;
any number of threads may call at once (the library releases the interpreter lock
while it waits), and cancel(client_id) from another thread stops the calls of that
client identifier, which then raise CallError with code 22 (TARVORPC_E_CANCELLED). A call that fails raises CallError with the library's result code,
its name in tarvorpc.h and the library's one-line reason. A download address the
service refused (a reply with a nonzero status, which the library hands over as an
empty text) raises StatusError with the status and its meaning; both derive from
Error. The binding learns the status from the library's trace callback, which it sets
for the process (RpcSetTraceCallback): a host that uses this binding does not set one
of its own.

The library is found, in this order: the file TARVORPC_LIBRARY names; the one beside
this package (a wheel carries it); then, on Windows, tarvorpc.dll in the system folder
and the Windows folder, each by its full path (never the current folder or PATH, where
anyone could plant a DLL of that name), elsewhere the system's search for
libtarvorpc.so.0.

Only the standard library is used (ctypes).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import struct
import sys
import threading
from dataclasses import dataclass
from typing import Optional, Union

__all__ = [
    "Error",
    "CallError",
    "StatusError",
    "Reply",
    "call",
    "cancel",
    "download_address",
    "set_option",
    "set_proxy",
    "result_name",
    "status_meaning",
    "DEFAULT_TIME_LIMIT_MS",
]

__version__ = "0.1.0"

#: The whole call's time limit when none is given, as tarvo-rpc's.
DEFAULT_TIME_LIMIT_MS = 10000

# The result codes of tarvorpc.h, never renumbered, with their names and meanings.
_RESULTS = {
    0: ("TARVORPC_OK", "every request was answered"),
    1: ("TARVORPC_E_NO_ADDRESS", "the server text yields no usable address"),
    2: ("TARVORPC_E_NO_SOCKET", "creating the socket failed"),
    3: ("TARVORPC_E_CONNECT", "the connection attempt failed"),
    4: ("TARVORPC_E_CONNECT_TIMEOUT", "the connection was not made within the connect wait"),
    5: ("TARVORPC_E_HELLO_SEND", "sending the hello request failed"),
    6: ("TARVORPC_E_HELLO_SEND_TIMEOUT", "the time limit ran out while sending the hello request"),
    7: ("TARVORPC_E_HELLO_REFUSED", "the hello's answer had status 100, or grew too large"),
    8: ("TARVORPC_E_HELLO_TIMEOUT", "no answer to the hello request within the time limit"),
    9: ("TARVORPC_E_HELLO_CLOSED", "the connection closed while waiting for the hello's answer"),
    10: ("TARVORPC_E_HELLO_BAD_HTTP", "the hello's answer was not a valid HTTP response"),
    11: ("TARVORPC_E_REQUEST_SEND", "sending the request failed"),
    12: ("TARVORPC_E_REQUEST_SEND_TIMEOUT", "the time limit ran out while sending the request"),
    13: ("TARVORPC_E_REQUEST_TOO_LARGE", "the request is larger than the largest packet"),
    14: ("TARVORPC_E_REPLY_CLOSED", "the connection closed while waiting for the reply"),
    15: ("TARVORPC_E_REPLY_TIMEOUT", "no reply to the request within the time limit"),
    17: ("TARVORPC_E_REPLY_BAD_HTTP", "the reply was not a valid HTTP response"),
    18: ("TARVORPC_E_REPLY_TOO_LARGE", "the reply grew to the largest packet size"),
    19: ("TARVORPC_E_PROXY_AUTH", "the proxy kept asking for authentication that could not be given"),
    20: ("TARVORPC_E_REPLY_UNSIGNED", "the reply did not carry a valid signature"),
    22: ("TARVORPC_E_CANCELLED", "the call was cancelled"),
    1000: ("TARVORPC_E_INVALID_ARGUMENT", "invalid argument or kind; nothing was sent"),
    1001: ("TARVORPC_E_BUFFER_TOO_SMALL", "the reply text does not fit"),
    1002: ("TARVORPC_E_INTERNAL", "internal failure (out of memory)"),
}

# The statuses tarvo-service puts in a reply's header, with their meanings; any other
# nonzero status is the service's own.
_STATUSES = {
    1: "the request's body is not an envelope",
    2: "the service did not take the body for a download-address request",
    3: "the service cannot decipher the request: the library and the service use different "
       "envelope keys",
    100: "the service no longer accepts the echo text",
}

_OK = 0
_BUFFER_TOO_SMALL = 1001
# A first buffer that holds any usual address; a longer one costs a second call.
_FIRST_BUFFER_SIZE = 512
# A text that grows again between the two calls is asked for a few times at most.
_MAX_GROWTH_ATTEMPTS = 4


def result_name(code: int) -> str:
    """The name tarvorpc.h gives a result code ("TARVORPC_E_CONNECT"), or
    "TARVORPC_RESULT_<code>" for one this binding does not know."""
    known = _RESULTS.get(code)
    return known[0] if known else f"TARVORPC_RESULT_{code}"


def status_meaning(status: int) -> str:
    """What a reply's status says (1, 2 and 3 are tarvo-service's refusals; 0 is an
    accepted request)."""
    if status == 0:
        return "the service accepted the request"
    return _STATUSES.get(status, "a status of the service's own")


class Error(Exception):
    """What every exception of this binding derives from."""


class CallError(Error):
    """A call that did not succeed.

    Attributes:
        code: the library's result code (3, 1000, ...).
        name: its name in tarvorpc.h ("TARVORPC_E_CONNECT").
        message: the library's reason for this failure, or the code's meaning.
    """

    def __init__(self, code: int, message: str) -> None:
        self.code = code
        self.name = result_name(code)
        self.message = message
        super().__init__(f"{self.name} ({code}): {message}")


class StatusError(Error):
    """The service answered a download-address request with a nonzero status: it
    refused the request, so there is no address to give (the library's own result
    was a success with an empty text).

    Attributes:
        status: the reply's status (3: the envelope keys differ, ...).
        meaning: what it says.
    """

    def __init__(self, status: int) -> None:
        self.status = status
        self.meaning = status_meaning(status)
        super().__init__(f"status {status}: {self.meaning}")


@dataclass(frozen=True)
class Reply:
    """The service's reply to call(): its command, body type, status (0:
    accepted) and deciphered body."""

    command: int
    body_type: int
    status: int
    data: bytes


_REPLY_CALLBACK = ctypes.CFUNCTYPE(
    None, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32,
    ctypes.c_void_p, ctypes.c_uint32)

_TRACE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)

_library = None
_library_lock = threading.Lock()

# The status of the reply to the request of this thread's running download-address
# call, read from the trace: the library calls the trace callback on the thread of the
# call it is about. Outside quotes the line is "tarvorpc MS call=N thread=T reply
# [http="..."] status=S ..."; quoted text has its quotes escaped, so it cannot end early.
_REPLY_LINE = re.compile(rb'^tarvorpc \S+ call=\d+ thread=\S+ reply (?:http="[^"]*" )?'
                         rb'status=(\d+) .* matched=yes')
_watch = threading.local()


def _on_trace_line(line, _user_data):
    # Runs inside the library's call: nothing may propagate out of it.
    try:
        if line is None or getattr(_watch, "status", None) is None:
            return
        match = _REPLY_LINE.match(line)
        if match:
            _watch.status = int(match.group(1))
    except Exception:  # pylint: disable=broad-except
        pass


_trace_callback = _TRACE_CALLBACK(_on_trace_line)


def _windows_folders() -> list:
    """The system folder and the Windows folder, as the system names them."""
    folders = []
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    for function in (kernel32.GetSystemDirectoryW, kernel32.GetWindowsDirectoryW):
        function.argtypes = [ctypes.c_wchar_p, ctypes.c_uint]
        function.restype = ctypes.c_uint
        buffer = ctypes.create_unicode_buffer(1024)
        length = function(buffer, len(buffer))
        if 0 < length < len(buffer):
            folders.append(buffer.value)
    return folders


def _library_names() -> list:
    """Where the library is looked for, first match wins."""
    override = os.environ.get("TARVORPC_LIBRARY")
    if override:
        return [override]
    here = os.path.dirname(os.path.abspath(__file__))
    if sys.platform == "win32":
        beside = [os.path.join(here, "tarvorpc.dll")]
        searched = [os.path.join(folder, "tarvorpc.dll") for folder in _windows_folders()]
    else:
        beside = [os.path.join(here, "libtarvorpc.so.0")]
        searched = ["libtarvorpc.so.0"]
        found = ctypes.util.find_library("tarvorpc")
        if found and found not in searched:
            searched.append(found)
    return [path for path in beside if os.path.exists(path)] + searched


def _declare(lib) -> None:
    u32, i32 = ctypes.c_uint32, ctypes.c_int32
    p_u8, p_u32 = ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_uint32)
    lib.CreateRpc.argtypes = [u32, ctypes.c_char_p, u32, u32, ctypes.c_void_p, u32,
                              ctypes.c_void_p, i32, _REPLY_CALLBACK]
    lib.RpcRequestDownloadAddr.argtypes = [u32, ctypes.c_char_p, i32, u32, i32, p_u8, p_u32]
    lib.RpcRequestDownloadAddrV2.argtypes = [u32, ctypes.c_char_p, i32, ctypes.c_char_p, i32,
                                             p_u8, p_u32]
    lib.RpcSetProxy.argtypes = [ctypes.c_char_p]
    lib.RpcGetLastErrorText.argtypes = [ctypes.c_char_p, p_u32]
    lib.RpcSetOption.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.RpcSetTraceCallback.argtypes = [_TRACE_CALLBACK, ctypes.c_void_p]
    for name in ("CreateRpc", "RpcRequestDownloadAddr", "RpcRequestDownloadAddrV2",
                 "RpcSetProxy", "RpcGetLastErrorText", "RpcSetOption", "RpcSetTraceCallback"):
        getattr(lib, name).restype = i32
    # Cancelling came later: a library from before it still loads.
    if hasattr(lib, "RpcCancel"):
        lib.RpcCancel.argtypes = [u32]
        lib.RpcCancel.restype = i32


def _load():
    global _library
    with _library_lock:
        if _library is not None:
            return _library
        # The 32-bit DLL's exports use the stdcall convention; on 64-bit Windows
        # there is one convention, and elsewhere the library is a plain C one.
        loader = ctypes.CDLL
        if sys.platform == "win32" and struct.calcsize("P") == 4:
            loader = ctypes.WinDLL
        errors = []
        for name in _library_names():
            try:
                lib = loader(name)
            except OSError as error:
                errors.append(f"{name}: {error}")
                continue
            _declare(lib)
            lib.RpcSetTraceCallback(_trace_callback, None)
            _library = lib
            return lib
        raise OSError("tarvorpc: the library cannot be loaded (set TARVORPC_LIBRARY to its "
                      "path): " + "; ".join(errors))


def _last_error_text(lib) -> str:
    size = ctypes.c_uint32(256)
    for _ in range(2):
        buffer = ctypes.create_string_buffer(size.value + 1)
        wanted = ctypes.c_uint32(size.value + 1)
        code = lib.RpcGetLastErrorText(buffer, ctypes.byref(wanted))
        if code == _OK:
            return buffer.raw[:wanted.value].decode("utf-8", "replace")
        if code != _BUFFER_TOO_SMALL:
            break
        size = wanted
    return ""


def _failure(lib, code: int) -> CallError:
    # Read on the thread that made the call: the library keeps one text per thread.
    text = _last_error_text(lib) if code not in (_OK, _BUFFER_TOO_SMALL) else ""
    if not text:
        text = _RESULTS.get(code, ("", "unknown result code"))[1]
    return CallError(code, text)


def _text_bytes(value: Union[str, bytes], what: str) -> bytes:
    data = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if b"\0" in data:
        raise ValueError(f"tarvorpc: {what} holds a zero byte")
    return data


def download_address(server: str, kind: int, number: int = 0,
                     text: Optional[Union[str, bytes]] = None,
                     time_limit_ms: int = DEFAULT_TIME_LIMIT_MS, client_id: int = 0) -> str:
    """Asks `server` for the download address of `kind`.

    Kinds 1 to 6 go through RpcRequestDownloadAddr (kinds 2 to 6 send `number`),
    kinds 7 to 10 through RpcRequestDownloadAddrV2 (kinds 8 to 10 send `text`, a
    str sent as UTF-8 or bytes; None sends an empty text). A text longer than the
    first buffer is asked for again with a buffer of its size, as the library
    asks of its hosts. Returns the address ("" when the service has none); bytes
    that are not UTF-8 are kept as surrogate escapes (``s.encode("utf-8",
    "surrogateescape")`` gives them back).

    Raises CallError on any failure (1000 for a kind out of range), and StatusError
    when the service refused the request (status 3: the library and the service use
    different envelope keys).
    """
    lib = _load()
    server_bytes = _text_bytes(server, "the server text")
    if 7 <= kind <= 10:
        text_bytes = _text_bytes(text if text is not None else b"", "the text")

        def ask(buffer, size):
            return lib.RpcRequestDownloadAddrV2(client_id, server_bytes, kind, text_bytes,
                                                time_limit_ms, buffer, size)
    else:
        def ask(buffer, size):
            return lib.RpcRequestDownloadAddr(client_id, server_bytes, kind, number,
                                              time_limit_ms, buffer, size)

    capacity = _FIRST_BUFFER_SIZE
    for _ in range(_MAX_GROWTH_ATTEMPTS):
        buffer = (ctypes.c_uint8 * capacity)()
        size = ctypes.c_uint32(capacity)
        _watch.status = 0
        try:
            code = ask(buffer, ctypes.byref(size))
            status = _watch.status
        finally:
            _watch.status = None
        if code == _OK and size.value == 0 and status != 0:
            raise StatusError(status)
        if code == _OK:
            return bytes(buffer[:size.value]).decode("utf-8", "surrogateescape")
        if code != _BUFFER_TOO_SMALL:
            raise _failure(lib, code)
        capacity = max(size.value, 1)
    raise CallError(_BUFFER_TOO_SMALL, "the reply text grew again on every call")


def call(server: str, command: int, body: bytes = b"", body_type: int = 0,
         time_limit_ms: int = DEFAULT_TIME_LIMIT_MS, client_id: int = 0) -> Reply:
    """Sends `command` with `body` (block type `body_type`, its low 16 bits) to
    `server` through CreateRpc and returns the service's reply.

    A reply with a nonzero status is returned, not raised: the status is the
    service's answer. tarvo-service's refusals are 1 (the body is not an
    envelope), 2 (a command-8 body is not a download-address request) and 3 (the
    body does not decipher: the library and the service use different envelope
    keys); status_meaning() says them. Raises CallError when the call fails.
    """
    lib = _load()
    server_bytes = _text_bytes(server, "the server text")
    body = bytes(body)
    if len(body) > 0xFFFFFFFF:
        raise ValueError("tarvorpc: the body is larger than 4 GiB")
    replies = []

    def on_reply(reply_command, reply_body_type, data, length, _user_data, status):
        replies.append(Reply(reply_command, reply_body_type, status,
                             ctypes.string_at(data, length) if length else b""))

    # Held in this frame until CreateRpc returns: the library calls it only then.
    callback = _REPLY_CALLBACK(on_reply)
    code = lib.CreateRpc(client_id, server_bytes, command, body_type, body, len(body), None,
                         time_limit_ms, callback)
    if code != _OK:
        raise _failure(lib, code)
    if not replies:
        raise CallError(1002, "the call ended without a reply")
    return replies[0]


def set_proxy(proxy: Optional[str]) -> None:
    """Sets the proxy of the process's calls from now on: None for the automatic
    choice (the environment, then the system's settings), "" or "direct" for
    none, or "[http://][user[:password]@]host[:port]". Raises CallError (1000)
    for a malformed setting, which leaves the old one in place."""
    lib = _load()
    code = lib.RpcSetProxy(None if proxy is None else _text_bytes(proxy, "the proxy setting"))
    if code != _OK:
        raise _failure(lib, code)


def set_option(name: str, value: str) -> None:
    """Sets one of the library's process-wide options for the calls from now on
    (RpcSetOption): "connection_reuse" "on"/"off", "idle_seconds" "0".."60",
    "echo_reuse" "off"/"on". Raises CallError (1000) for an unknown name or a
    malformed value, which leaves the option as it was."""
    lib = _load()
    code = lib.RpcSetOption(_text_bytes(name, "the option's name"),
                            _text_bytes(value, "the option's value"))
    if code != _OK:
        raise _failure(lib, code)


def cancel(client_id: int) -> int:
    """Stops every call of this process that is in flight with `client_id` (the
    client_id its function was given; RpcCancel): each raises CallError with code 22,
    TARVORPC_E_CANCELLED, as soon as it can. Any thread may call it, also a reply
    callback; it only signals the calls and never waits for them.

    Returns the number of calls it reached, an int: 0 when none with that identifier
    was in flight (nothing changes), also with a library from before RpcCancel; -1
    when the library failed inside (out of memory). It is not sticky: a call that
    starts after it returns runs as usual. Raises nothing,
    not even when the library cannot be loaded (then no call can be in flight); an
    identifier outside 0 to 4294967295 is taken modulo 2**32, as the calls take it.
    """
    try:
        lib = _load()
    except OSError:
        return 0
    if not hasattr(lib, "RpcCancel"):
        return 0
    return lib.RpcCancel(client_id & 0xFFFFFFFF)
