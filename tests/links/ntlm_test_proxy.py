#!/usr/bin/env python3
"""An HTTP forward proxy for tests that lets a client through only after an NTLM
handshake on its connection (offered as "NTLM" and as "Negotiate").

    ntlm_test_proxy.py [--offer NTLM|Negotiate|both] [--log FILE] ADDR PORT USER PASSWORD

It answers a type-1 message with a well-formed type-2 challenge (target name and
target information at their declared offsets, the information ending in MsvAvEOL),
and takes a type-3 message only when its user name equals USER (letter case ignored)
and its NTLMv2 response is the one PASSWORD gives for the challenge (MD4, which
Python's hashlib lacks under OpenSSL 3, is computed here). Then it forwards the
absolute-form request ("POST http://host[:port]/path HTTP/1.1") to its server on a
new connection and relays the answer; the client's connection stays authenticated
for the requests after. Anything else (no credentials, Basic, a wrong password, a
second connection without its own handshake) gets a 407 that offers the schemes of
--offer (both by default) again. Negotiate tokens may be raw NTLM messages (what Wine
8.0's SSPI sends) or NTLM inside SPNEGO (what Windows sends; no client here exercises
that form); the answer comes in the form the client used. One line per event goes to
--log (default stderr): "conn N ...", for tests to check what happened. Python's
standard library only.
"""

import argparse
import base64
import datetime
import hmac
import os
import socket
import struct
import sys
import threading

SIGNATURE = b"NTLMSSP\0"
NEGOTIATE_UNICODE = 0x00000001
REQUEST_TARGET = 0x00000004
NEGOTIATE_NTLM = 0x00000200
NEGOTIATE_ALWAYS_SIGN = 0x00008000
TARGET_TYPE_DOMAIN = 0x00010000
NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000
NEGOTIATE_TARGET_INFO = 0x00800000
NEGOTIATE_VERSION = 0x02000000
NEGOTIATE_128 = 0x20000000
NEGOTIATE_56 = 0x80000000
# The flags given when the client asks for them; the first group always.
ALWAYS = (NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_NTLM | TARGET_TYPE_DOMAIN
          | NEGOTIATE_TARGET_INFO)
IF_ASKED = (NEGOTIATE_ALWAYS_SIGN | NEGOTIATE_EXTENDED_SESSIONSECURITY | NEGOTIATE_VERSION
            | NEGOTIATE_128 | NEGOTIATE_56)
DOMAIN = "TARVO"
COMPUTER = "PROXY"
# OID 1.3.6.1.4.1.311.2.2.10 (NTLMSSP) as DER.
NTLMSSP_OID = bytes.fromhex("060a2b0601040182370202 0a".replace(" ", ""))

MAX_HEADER_BYTES = 65536
MAX_BODY_BYTES = 8 * 1024 * 1024


def md4(data):
    """MD4 (RFC 1320)."""
    def rol(x, n):
        x &= 0xFFFFFFFF
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF

    msg = bytearray(data)
    bit_len = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    msg.append(0x80)
    while len(msg) % 64 != 56:
        msg.append(0)
    msg += struct.pack("<Q", bit_len)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", bytes(msg[off:off + 64]))
        aa, bb, cc, dd = a, b, c, d

        def f(x_, y, z):
            return (x_ & y) | (~x_ & z)

        def g(x_, y, z):
            return (x_ & y) | (x_ & z) | (y & z)

        def h(x_, y, z):
            return x_ ^ y ^ z

        for i in (0, 4, 8, 12):
            a = rol(a + f(b, c, d) + x[i], 3)
            d = rol(d + f(a, b, c) + x[i + 1], 7)
            c = rol(c + f(d, a, b) + x[i + 2], 11)
            b = rol(b + f(c, d, a) + x[i + 3], 19)
        for i in (0, 1, 2, 3):
            a = rol(a + g(b, c, d) + x[i] + 0x5A827999, 3)
            d = rol(d + g(a, b, c) + x[i + 4] + 0x5A827999, 5)
            c = rol(c + g(d, a, b) + x[i + 8] + 0x5A827999, 9)
            b = rol(b + g(c, d, a) + x[i + 12] + 0x5A827999, 13)
        for i in (0, 2, 1, 3):
            a = rol(a + h(b, c, d) + x[i] + 0x6ED9EBA1, 3)
            d = rol(d + h(a, b, c) + x[i + 8] + 0x6ED9EBA1, 9)
            c = rol(c + h(d, a, b) + x[i + 4] + 0x6ED9EBA1, 11)
            b = rol(b + h(c, d, a) + x[i + 12] + 0x6ED9EBA1, 15)
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


def utf16(text):
    return text.encode("utf-16-le")


def av_pair(av_id, value):
    return struct.pack("<HH", av_id, len(value)) + value


def challenge_message(client_flags, server_challenge):
    flags = ALWAYS | (client_flags & IF_ASKED)
    target_name = utf16(DOMAIN)
    now = datetime.datetime.now(datetime.timezone.utc)
    filetime = int((now - datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc))
                   .total_seconds() * 10_000_000)
    target_info = b"".join([
        av_pair(2, utf16(DOMAIN)),               # MsvAvNbDomainName
        av_pair(1, utf16(COMPUTER)),             # MsvAvNbComputerName
        av_pair(4, utf16("tarvo.test")),         # MsvAvDnsDomainName
        av_pair(3, utf16("proxy.tarvo.test")),   # MsvAvDnsComputerName
        av_pair(7, struct.pack("<Q", filetime)),  # MsvAvTimestamp
        av_pair(0, b""),                         # MsvAvEOL
    ])
    header_len = 56  # with the Version field
    name_off = header_len
    info_off = name_off + len(target_name)
    version = b"\0" * 8  # all zero unless the client asked for it
    if flags & NEGOTIATE_VERSION:
        version = bytes([6, 1, 0x1d, 0x1d, 0, 0, 0, 15])  # 6.1.7453, NTLMSSP_REVISION_W2K3
    msg = (SIGNATURE + struct.pack("<I", 2)
           + struct.pack("<HHI", len(target_name), len(target_name), name_off)
           + struct.pack("<I", flags) + server_challenge + b"\0" * 8
           + struct.pack("<HHI", len(target_info), len(target_info), info_off)
           + version)
    assert len(msg) == header_len
    return msg + target_name + target_info


def field(msg, at):
    length, _, offset = struct.unpack_from("<HHI", msg, at)
    if offset + length > len(msg):
        raise ValueError("a field runs past the message's end")
    return msg[offset:offset + length]


def check_authenticate(msg, server_challenge, user, password):
    """(ok, user name seen, reason)."""
    if len(msg) < 64 or msg[:8] != SIGNATURE or struct.unpack_from("<I", msg, 8)[0] != 3:
        return False, "", "not a type-3 message"
    nt_response = field(msg, 20)
    domain_raw, user_raw = field(msg, 28), field(msg, 36)
    flags = struct.unpack_from("<I", msg, 60)[0]
    if flags & NEGOTIATE_UNICODE:
        got_user, got_domain = user_raw.decode("utf-16-le"), domain_raw.decode("utf-16-le")
    else:
        got_user, got_domain = user_raw.decode("latin-1"), domain_raw.decode("latin-1")
    if got_user.lower() != user.lower():
        return False, got_user, "user %r, not %r" % (got_user, user)
    if len(nt_response) <= 24:
        return False, got_user, "an NTLMv1 response (%d bytes)" % len(nt_response)
    proof, blob = nt_response[:16], nt_response[16:]
    nt_hash = md4(utf16(password))
    for domain in (got_domain, got_domain.upper(), ""):
        key = hmac.new(nt_hash, utf16(got_user.upper() + domain), "md5").digest()
        if hmac.compare_digest(hmac.new(key, server_challenge + blob, "md5").digest(), proof):
            return True, got_user, "NTLMv2 proof verified (domain %r)" % got_domain
    return False, got_user, "the NTLMv2 proof does not match the password"


def der_length(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def der(tag, content):
    return bytes([tag]) + der_length(len(content)) + content


def spnego_response(ntlm_token, complete=False):
    """NegTokenResp: negState, supportedMech NTLMSSP, responseToken."""
    state = 0 if complete else 1  # accept-completed, accept-incomplete
    body = der(0xA0, der(0x0A, bytes([state])))
    if not complete:
        body += der(0xA1, NTLMSSP_OID) + der(0xA2, der(0x04, ntlm_token))
    return der(0xA1, der(0x30, body))


def ntlm_inside(token):
    """The NTLM message in a raw token or inside SPNEGO, and whether it was inside."""
    at = token.find(SIGNATURE)
    if at < 0:
        raise ValueError("no NTLM message in the token")
    return token[at:], at > 0


class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1) if path else sys.stderr
        self.lock = threading.Lock()

    def __call__(self, text):
        with self.lock:
            self.out.write(text + "\n")
            self.out.flush()


class Connection:
    def __init__(self, sock, number, args, log):
        self.sock, self.number, self.args, self.log = sock, number, args, log
        self.buf = b""
        self.authenticated = False
        self.challenge = None  # the server challenge of a handshake under way
        self.wrapped = False

    def note(self, text):
        self.log("conn %d %s" % (self.number, text))

    def read_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > MAX_HEADER_BYTES:
                raise ValueError("header too long")
            self.read_more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _version = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
            if name.lower() == "transfer-encoding":
                raise ValueError("chunked requests are not taken here")
        if length > MAX_BODY_BYTES:
            raise ValueError("body too long")
        while len(self.buf) < length:
            self.read_more()
        body, self.buf = self.buf[:length], self.buf[length:]
        return method, target, headers, body

    def send(self, status, reason, headers, body=b""):
        out = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for name, value in headers:
            out += "%s: %s\r\n" % (name, value)
        out += "Content-Length: %d\r\n\r\n" % len(body)
        self.sock.sendall(out.encode("latin-1") + body)

    def refuse(self, why, offers=None):
        self.note("407 " + why)
        if offers is None:
            offers = [(scheme, None) for scheme in self.args["offer"]]
        headers = [("Proxy-Authenticate", scheme + (" " + token if token else ""))
                   for scheme, token in offers]
        headers.append(("Connection", "keep-alive"))
        self.send(407, "Proxy Authentication Required", headers,
                  b"proxy authentication required\n")

    def authenticate(self, headers):
        """True when the request may pass; otherwise the 407 has been sent."""
        if self.authenticated:
            return True
        value = next((v for n, v in headers if n.lower() == "proxy-authorization"), None)
        if value is None:
            self.refuse("no credentials")
            return False
        scheme, _, token_b64 = value.partition(" ")
        if scheme.lower() not in [offered.lower() for offered in self.args["offer"]]:
            self.refuse("scheme %s not taken" % scheme)
            return False
        try:
            token = base64.b64decode(token_b64.strip(), validate=True)
            msg, wrapped = ntlm_inside(token)
            msg_type = struct.unpack_from("<I", msg, 8)[0]
        except (ValueError, struct.error) as err:
            self.challenge = None
            self.refuse("%s token not understood: %s" % (scheme, err))
            return False
        form = "NTLM in SPNEGO" if wrapped else "raw NTLM"
        if msg_type == 1:
            client_flags = struct.unpack_from("<I", msg, 12)[0] if len(msg) >= 16 else 0
            self.challenge = os.urandom(8)
            self.wrapped = wrapped
            answer = challenge_message(client_flags, self.challenge)
            if wrapped:
                answer = spnego_response(answer)
            self.note("type-1 via %s (%s), flags 0x%08x: challenge sent"
                      % (scheme, form, client_flags))
            self.refuse("challenge", [(scheme, base64.b64encode(answer).decode())])
            return False
        if msg_type == 3 and self.challenge is not None:
            ok, user, reason = check_authenticate(msg, self.challenge, self.args["user"],
                                                  self.args["password"])
            self.challenge = None
            if ok:
                self.authenticated = True
                self.note("authenticated %s via %s (%s): %s" % (user, scheme, form, reason))
                return True
            self.refuse("type-3 refused: " + reason)
            return False
        self.challenge = None
        self.refuse("unexpected type-%d message via %s" % (msg_type, scheme))
        return False

    def forward(self, method, target, headers, body):
        if not target.startswith("http://"):
            self.note("400 not absolute-form: %s" % target)
            self.send(400, "Bad Request", [("Connection", "close")])
            raise EOFError
        hostport, slash, path = target[len("http://"):].partition("/")
        path = slash + path if slash else "/"
        host, _, port = hostport.partition(":")
        upstream = socket.create_connection((host, int(port or 80)), timeout=30)
        try:
            skip = ("proxy-authorization", "proxy-connection", "connection", "keep-alive")
            out = "%s %s HTTP/1.1\r\n" % (method, path)
            for name, value in headers:
                if name.lower() not in skip:
                    out += "%s: %s\r\n" % (name, value)
            out += "Connection: close\r\n\r\n"
            upstream.sendall(out.encode("latin-1") + body)
            answer = b""
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                answer += data
        finally:
            upstream.close()
        head, _, rest = answer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        kept = [line for line in lines[1:]
                if line.split(":", 1)[0].strip().lower() not in ("connection", "keep-alive")]
        has_length = any(line.lower().startswith(("content-length:", "transfer-encoding:"))
                         for line in kept)
        if not has_length:
            kept.append("Content-Length: %d" % len(rest))
        kept.append("Connection: keep-alive")
        self.sock.sendall(("\r\n".join([lines[0]] + kept) + "\r\n\r\n").encode("latin-1")
                          + rest)
        self.note("forwarded %s %s: %s" % (method, target, lines[0]))

    def serve(self):
        self.note("open")
        try:
            while True:
                method, target, headers, body = self.read_request()
                if self.authenticate(headers):
                    self.forward(method, target, headers, body)
        except EOFError:
            pass
        except (OSError, ValueError) as err:
            self.note("error: %s" % err)
        finally:
            self.note("closed")
            self.sock.close()


def main():
    parser = argparse.ArgumentParser(description="An HTTP forward proxy that wants NTLM.")
    parser.add_argument("--offer", choices=("NTLM", "Negotiate", "both"), default="both")
    parser.add_argument("--log")
    parser.add_argument("addr")
    parser.add_argument("port", type=int)
    parser.add_argument("user")
    parser.add_argument("password")
    opts = parser.parse_args()
    addr, port = opts.addr, opts.port
    log = Log(opts.log)
    offer = ["NTLM", "Negotiate"] if opts.offer == "both" else [opts.offer]
    args = {"user": opts.user, "password": opts.password, "offer": offer}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((addr, port))
    listener.listen(16)
    log("listening on %s:%d" % (addr, port))
    number = 0
    while True:
        sock, _ = listener.accept()
        number += 1
        threading.Thread(target=Connection(sock, number, args, log).serve,
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
