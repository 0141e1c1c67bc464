import concurrent.futures
import os
import pathlib
import re
import time

import pytest

import tarvorpc
from catalog import CATALOG, LONG_ADDRESS


def _expected(kind, number=0, text=None):
    for entry in CATALOG["entries"]:
        if (entry["kind"] == kind and entry.get("number", number) == number
                and entry.get("text", text) == text):
            return entry["address"]
    raise KeyError(kind)


KIND_CASES = [
    (1, 0, None), (2, 5, None), (3, 1, None), (4, 2, None), (5, 3, None), (6, 4, None),
    (7, 0, None), (8, 0, "setup"), (9, 0, "readme"), (10, 0, "tools"),
]


@pytest.mark.parametrize("kind,number,text", KIND_CASES)
def test_every_kind_gives_its_address(service, kind, number, text):
    address = tarvorpc.download_address(service, kind, number=number, text=text)
    assert address == _expected(kind, number, text)


def test_a_long_address_needs_a_larger_buffer_and_arrives_whole(service):
    assert len(LONG_ADDRESS) > tarvorpc._FIRST_BUFFER_SIZE
    assert tarvorpc.download_address(service, 2, number=6) == LONG_ADDRESS


def test_no_entry_gives_an_empty_address(service):
    assert tarvorpc.download_address(service, 3, number=999) == ""


def test_call_hands_back_the_reply(service):
    body = bytes(range(256)) * 3
    reply = tarvorpc.call(service, 42, body, body_type=7)
    assert reply == tarvorpc.Reply(command=42, body_type=7, status=0, data=body)
    empty = tarvorpc.call(service, 43)
    assert (empty.command, empty.status, empty.data) == (43, 0, b"")


@pytest.mark.parametrize("ask,code,name,reason", [
    (lambda s, silent: tarvorpc.download_address(silent, 1, time_limit_ms=5000), 3,
     "TARVORPC_E_CONNECT", r"connect to 127\.[0-9.]+:80 failed"),
    (lambda s, silent: tarvorpc.download_address(s, 0), 1000,
     "TARVORPC_E_INVALID_ARGUMENT", r"."),
    (lambda s, silent: tarvorpc.download_address(s, 11), 1000,
     "TARVORPC_E_INVALID_ARGUMENT", r"."),
    (lambda s, silent: tarvorpc.call(silent, 42, b"x", time_limit_ms=5000), 3,
     "TARVORPC_E_CONNECT", r"refused"),
    (lambda s, silent: tarvorpc.set_proxy("http://[broken"), 1000,
     "TARVORPC_E_INVALID_ARGUMENT", r"."),
    (lambda s, silent: tarvorpc.set_option("no_such_option", "on"), 1000,
     "TARVORPC_E_INVALID_ARGUMENT", r"no_such_option"),
    (lambda s, silent: tarvorpc.set_option("idle_seconds", "61"), 1000,
     "TARVORPC_E_INVALID_ARGUMENT", r"."),
])
def test_failures_raise_with_code_name_and_reason(service, silent_address, ask, code, name,
                                                  reason):
    with pytest.raises(tarvorpc.CallError) as caught:
        ask(service, silent_address)
    assert (caught.value.code, caught.value.name) == (code, name)
    assert re.search(reason, caught.value.message), caught.value.message
    assert str(caught.value).startswith(f"{name} ({code}): ")


def test_a_cancel_with_no_call_in_flight_reaches_none_and_changes_nothing(service):
    assert tarvorpc.cancel(4242) == 0
    # Not sticky: the identifier's next calls run as usual.
    assert tarvorpc.download_address(service, 1, client_id=4242) == _expected(1)
    assert tarvorpc.call(service, 42, b"x", client_id=4242).data == b"x"


@pytest.mark.parametrize("ask", [
    lambda peer, ident: tarvorpc.download_address(peer, 1, time_limit_ms=20000,
                                                  client_id=ident),
    lambda peer, ident: tarvorpc.call(peer, 42, b"x", time_limit_ms=20000, client_id=ident),
], ids=["download_address", "call"])
def test_cancel_from_another_thread_stops_a_call_waiting_for_its_answer(silent_peer, ask):
    ident = 7100
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        waiting = pool.submit(ask, silent_peer.address, ident)
        assert silent_peer.accepted.wait(10), "the call never connected"
        time.sleep(0.2)
        reached = tarvorpc.cancel(ident)
        with pytest.raises(tarvorpc.CallError) as caught:
            # Far below the call's own limit.
            waiting.result(timeout=5)
    assert (caught.value.code, caught.value.name) == (22, "TARVORPC_E_CANCELLED")
    assert reached == 1


@pytest.mark.parametrize("kind,number,text", [(1, 0, None), (2, 5, None), (8, 0, "setup")])
def test_a_service_with_another_key_raises_status_3(other_key_service, kind, number, text):
    with pytest.raises(tarvorpc.StatusError) as caught:
        tarvorpc.download_address(other_key_service, kind, number=number, text=text)
    assert caught.value.status == 3
    assert str(caught.value) == ("status 3: the service cannot decipher the request: the "
                                 "library and the service use different envelope keys")
    assert isinstance(caught.value, tarvorpc.Error)


def test_call_returns_the_refusing_status(other_key_service):
    reply = tarvorpc.call(other_key_service, 42, b"ping")
    assert (reply.command, reply.status, reply.data) == (42, 3, b"")
    assert "envelope keys" in tarvorpc.status_meaning(reply.status)


def test_a_refusal_is_told_only_to_the_thread_whose_call_it_was(service, other_key_service):
    # One thread's refused reply must not turn another thread's empty address (no
    # catalog entry) into an error, nor be lost to a call that ran in between.
    def one(i):
        if i % 3 == 0:
            try:
                tarvorpc.download_address(other_key_service, 1)
            except tarvorpc.StatusError as error:
                return error.status == 3
            return False
        if i % 3 == 1:
            return tarvorpc.download_address(service, 3, number=999) == ""
        return tarvorpc.download_address(service, 1) == _expected(1)

    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        assert all(pool.map(one, range(90)))


def test_a_proxy_setting_applies_and_direct_restores(service, silent_address):
    tarvorpc.set_proxy(silent_address)
    try:
        with pytest.raises(tarvorpc.CallError) as caught:
            tarvorpc.download_address(service, 1, time_limit_ms=5000)
        assert caught.value.code == 3
    finally:
        tarvorpc.set_proxy(None)
    assert tarvorpc.download_address(service, 1) == _expected(1)


@pytest.mark.parametrize("reuse", ["off", "on"])
def test_calls_work_with_connection_reuse_on_and_off(service, reuse):
    tarvorpc.set_option("connection_reuse", reuse)
    try:
        for _ in range(3):
            assert tarvorpc.download_address(service, 1) == _expected(1)
    finally:
        tarvorpc.set_option("connection_reuse", "on")


def test_many_threads_each_get_their_own_answers(service):
    def one(i):
        kind, number, text = KIND_CASES[i % len(KIND_CASES)]
        body = i.to_bytes(4, "little") * 64
        reply = tarvorpc.call(service, 1000 + i, body)
        address = tarvorpc.download_address(service, kind, number=number, text=text)
        return reply.command == 1000 + i and reply.data == body and \
            address == _expected(kind, number, text)

    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        assert all(pool.map(one, range(160)))


def test_result_names_follow_the_header():
    header = pathlib.Path(os.environ.get("TARVO_HEADER", pathlib.Path(__file__).parents[3] /
                                         "include" / "tarvorpc.h")).read_text()
    in_header = {int(code): name for name, code in
                 re.findall(r"^\s*(TARVORPC_[A-Z_]+) = (\d+),?", header, re.M)}
    assert in_header[22] == "TARVORPC_E_CANCELLED"
    for code, name in in_header.items():
        assert tarvorpc.result_name(code) == name
    assert tarvorpc.result_name(77) == "TARVORPC_RESULT_77"


def test_on_windows_the_library_is_looked_for_by_full_paths_only(monkeypatch):
    # A bare "tarvorpc.dll" would let Windows try the current folder (and, before
    # Python 3.8, PATH), where anyone could plant a DLL of that name.
    import ntpath
    monkeypatch.delenv("TARVORPC_LIBRARY", raising=False)
    monkeypatch.setattr(tarvorpc.sys, "platform", "win32")
    monkeypatch.setattr(tarvorpc.os, "path", ntpath)
    monkeypatch.setattr(tarvorpc, "_windows_folders",
                        lambda: ["C:\\Windows\\system32", "C:\\Windows"])
    assert tarvorpc._library_names() == ["C:\\Windows\\system32\\tarvorpc.dll",
                                         "C:\\Windows\\tarvorpc.dll"]
    monkeypatch.setenv("TARVORPC_LIBRARY", "D:\\app\\tarvorpc.dll")
    assert tarvorpc._library_names() == ["D:\\app\\tarvorpc.dll"]


def test_the_documented_example_runs_as_written(service, capsys):
    page = pathlib.Path(os.environ.get("TARVO_USING_PAGE", pathlib.Path(__file__).parents[3] /
                                       "doc" / "using.md")).read_text()
    block = re.search(r"<!-- python example -->\n```python\n(.*?)```", page, re.S)
    assert block, "doc/using.md has no Python example block"
    # The example names a documentation address; the test's service stands in for it.
    source = block.group(1).replace("203.0.113.10", service)
    exec(compile(source, "doc/using.md", "exec"), {})
    printed = capsys.readouterr().out
    assert _expected(1) in printed
