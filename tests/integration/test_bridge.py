"""The headless bridge's line protocol and the state commands, as a script would use them."""
import json
import time

from conftest import Bridge


def test_each_call_gets_one_compact_line_with_its_id(bridge):
    for call_id in [7, "seven", None, [1, {"a": 2}], {"k": "v"}, 1.5]:
        bridge.send_raw(json.dumps({"id": call_id, "cmd": "get_tunnels"}))
        line = bridge.next_line()
        assert line == '{"id":' + json.dumps(call_id, separators=(",", ":")) + ',"ok":[]}'
    # A number beyond a double is read as infinity; its echo must still be JSON (Python's reader would
    # also take "Infinity", which is not).
    for raw, back in [("1e400", "1e999"), ("-1e400", "-1e999")]:
        bridge.send_raw('{"id":%s,"cmd":"get_tunnels"}' % raw)
        assert bridge.next_line() == '{"id":%s,"ok":[]}' % back, raw
    line = '{"id":1,"cmd":"create_tunnel","args":{"protocol":"http","localPort":1e400}}'
    bridge.send_raw(line)
    assert json.loads(bridge.next_line())["err"].endswith("found a floating-point number `1e999`")


def test_lines_that_are_not_calls_get_an_error_and_reading_goes_on(bridge):
    cases = [
        ("not json", None),
        ("[1,2]", None),
        ('"get_tunnels"', None),
        ('{"id":4}', 4),
        ('{"id":5,"cmd":17}', 5),
        ('{"id":6,"cmd":"get_tunnels","args":[]}', 6),
    ]
    for line, call_id in cases:
        bridge.send_raw(line)
        answer = json.loads(bridge.next_line())
        assert answer["id"] == call_id and isinstance(answer["err"], str) and answer["err"], line
        assert set(answer) == {"id", "err"}
    assert bridge.call("get_tunnels") == (True, [])


def test_state_commands_and_their_texts(bridge):
    assert bridge.call("get_server_config") == (True, None)
    assert bridge.call("save_server_config", {"url": "", "authToken": ""}) == (True, None)
    assert bridge.call("get_server_config") == (True, {"url": "", "auth_token": ""})
    assert bridge.call("save_server_config", {"url": "ws://a:8080", "authToken": "tok"}) == (True, None)
    assert bridge.call("get_server_config") == (True, {"url": "ws://a:8080", "auth_token": "tok"})
    assert bridge.call("get_tunnel_stats", {"tunnelId": "x"}) == (False, "Tunnel not found")
    assert bridge.call("close_tunnel", {"tunnelId": "x"}) == (True, False)
    assert bridge.call("close_tunnel") == (
        False, "invalid args `tunnelId` for command `close_tunnel`: command close_tunnel missing required key tunnelId")
    assert bridge.call("frobnicate", {}) == (False, "Command frobnicate not found")


def test_create_tunnel_port_is_checked_before_anything_runs(bridge):
    base = {"protocol": "http", "subdomain": "", "serverUrl": "127.0.0.1:1", "authToken": ""}
    for port in [3000.5, -1, 65536, "3000", None, True]:
        ok, err = bridge.call("create_tunnel", {**base, "localPort": port})
        assert not ok
        assert err.startswith("invalid args `localPort` for command `create_tunnel`: "), err


def test_arguments_reach_the_commands_as_they_were_written(bridge):
    # Numbers are read as written: 80.0 and 8e1 are floating-point, not the integer 80, and a key the
    # command does not read is ignored whatever its value.
    base = {"protocol": "http", "subdomain": "", "serverUrl": "127.0.0.1:1", "authToken": ""}
    for raw, shown in [("80.0", "80"), ("8e1", "80"), ("-0.0", "-0")]:
        line = ('{"id":1,"cmd":"create_tunnel","args":{"protocol":"http","localPort":%s,"subdomain":"",'
                '"serverUrl":"127.0.0.1:1","authToken":""}}' % raw)
        bridge.send_raw(line)
        answer = json.loads(bridge.next_line())
        assert answer["err"] == ("invalid args `localPort` for command `create_tunnel`: expected an integer from 0 "
                                 "to 65535, found a floating-point number `%s`" % shown), (raw, answer)
    bridge.send_raw('{"id":2,"cmd":"get_tunnel_stats","args":{"tunnelId":"x","unused":1e400}}')
    assert json.loads(bridge.next_line()) == {"id": 2, "err": "Tunnel not found"}
    assert bridge.call("create_tunnel", {**base, "localPort": 1, "extra": [1, {"a": None}]})[0] is False


def test_calls_run_concurrently_and_end_of_input_exits_at_once():
    b = Bridge()
    ids = [b.start("get_tunnels") for _ in range(50)]
    for call_id in ids:
        assert b.wait(call_id) == (True, [])
    started = time.monotonic()
    assert b.close() == 0
    assert time.monotonic() - started < 5
