"""A tarvo-service of the test's own on port 80 of a loopback address, and the
library under test; both given by the environment (the build's test sets them):
TARVO_SERVICE (the service program) and TARVORPC_LIBRARY (the library)."""

import json
import os
import random
import secrets
import socket
import subprocess
import threading
import time

import pytest

# Calls go direct unless a test sets a proxy: a proxy of the machine's environment
# would stand between the tests and their service.
for _name in ("http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"):
    os.environ.pop(_name, None)

from catalog import CATALOG


def _accepts(address, timeout_s):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((address, 80), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def _running_service(folder, extra_args=()):
    """Starts tarvo-service with CATALOG on a loopback address of its own and yields
    that address; stops it afterwards."""
    program = os.environ.get("TARVO_SERVICE")
    if not program or "TARVORPC_LIBRARY" not in os.environ:
        pytest.skip("TARVO_SERVICE and TARVORPC_LIBRARY name the service and the library")
    catalog = folder / "catalog.json"
    catalog.write_text(json.dumps(CATALOG))
    rng = random.Random()
    for _ in range(20):
        # 127.B.C.D with B from the top of the range, away from the C++ tests' octets
        # only by chance: a taken address makes the service exit, and another is tried.
        address = f"127.{rng.randint(1, 254)}.{rng.randint(1, 254)}.{rng.randint(1, 253)}"
        process = subprocess.Popen([program, "--listen", f"{address}:80", "--catalog",
                                    str(catalog), *extra_args], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        if _accepts(address, 5):
            yield address
            process.terminate()
            process.wait(timeout=10)
            return
        process.kill()
        process.wait(timeout=10)
    pytest.fail("no loopback address could be listened on")


@pytest.fixture(scope="session")
def service(tmp_path_factory):
    """The loopback address of a running tarvo-service with CATALOG."""
    yield from _running_service(tmp_path_factory.mktemp("service"))


@pytest.fixture(scope="session")
def other_key_service(tmp_path_factory):
    """A tarvo-service with CATALOG and an envelope key the library was not built with
    (a fresh random one), so that every request's body fails to decipher there."""
    folder = tmp_path_factory.mktemp("other-key")
    key_file = folder / "envelope.key"
    key_file.write_text(secrets.token_hex(16) + "\n")
    yield from _running_service(folder, ("--key-file", str(key_file)))


@pytest.fixture(scope="session")
def silent_address():
    """A loopback address where nothing listens on port 80 (connections refused)."""
    rng = random.Random()
    for _ in range(50):
        address = f"127.{rng.randint(1, 254)}.{rng.randint(1, 254)}.{rng.randint(1, 253)}"
        with socket.socket() as probe:
            try:
                probe.bind((address, 80))
            except OSError:
                continue
        return address
    pytest.fail("no free loopback address")


class SilentPeer:
    """Takes every connection on port 80 of `address` and never answers; `accepted`
    is set once the first one is in."""

    def __init__(self, address, listener):
        self.address = address
        self.accepted = threading.Event()
        self._listener = listener
        self._held = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self._held.append(connection)
            self.accepted.set()

    def close(self):
        # Closing a listener does not wake a thread blocked in accept() on Linux.
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join(timeout=10)
        for connection in self._held:
            connection.close()


@pytest.fixture
def silent_peer():
    """A peer on a loopback address of its own that accepts and never answers."""
    rng = random.Random()
    for _ in range(50):
        address = f"127.{rng.randint(1, 254)}.{rng.randint(1, 254)}.{rng.randint(1, 253)}"
        listener = socket.socket()
        try:
            listener.bind((address, 80))
        except OSError:
            listener.close()
            continue
        listener.listen(16)
        peer = SilentPeer(address, listener)
        yield peer
        peer.close()
        return
    pytest.fail("no free loopback address")
