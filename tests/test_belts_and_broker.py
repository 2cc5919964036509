"""What names a belt and a broker: `NAME=SCHEME:ADDRESS`, config tables, broker options, record payloads.

Every one of these texts comes from outside (a command line, a config file, a
broker): a bad one is refused with a line naming what is wrong, and nothing a
broker hands back can name a path outside the belt name rule.
"""

from __future__ import annotations

import argparse
import json
import re

import pytest

from runbelt.belts import Belt, belts_from_config, parse_belt
from runbelt.mqtt import broker, topics


@pytest.mark.parametrize("text, expected", [
    ("left=tcp:192.168.1.20:5000", Belt("left", "tcp", "192.168.1.20:5000")),
    ("b.2=tcp:[::1]:5000", Belt("b.2", "tcp", "[::1]:5000")),
    ("s_1=serial:/dev/ttyUSB0@9600", Belt("s_1", "serial", "/dev/ttyUSB0@9600")),
    ("ble-1=ble:AA:BB:CC:DD:EE:FF", Belt("ble-1", "ble", "AA:BB:CC:DD:EE:FF")),
])
def test_belt_specs(text, expected):
    assert parse_belt(text) == expected
    assert str(expected) == text


@pytest.mark.parametrize("text, named", [
    ("left", "NAME=SCHEME:ADDRESS"),
    ("../up=tcp:h:1", "belt name '../up'"),
    ("a/b=tcp:h:1", "belt name 'a/b'"),
    ("+=tcp:h:1", "belt name '+'"),
    ("_gateway=tcp:h:1", "belt name '_gateway'"),
    ("x" * 65 + "=tcp:h:1", "belt name"),
    ("a=udp:h:1", "address 'udp:h:1'"),
    ("a=tcp:h", "tcp address"),
    ("a=tcp:h:70000", "tcp address"),
    ("a=serial:", "serial address"),
    ("a=serial:/dev/x@fast", "serial address"),
    ("a=ble:", "ble address"),
])
def test_bad_belt_specs_are_refused_naming_the_field(text, named):
    with pytest.raises(ValueError, match=re.escape(named)):
        parse_belt(text)


@pytest.mark.parametrize("tables, named", [
    ([{"name": "a", "address": "tcp:h:1"}, {"name": "a", "address": "tcp:h:2"}], "belt a: named twice"),
    ([{"name": "a"}], "belt #1: address"),
    ([{"name": "a", "address": "tcp:h:1", "speed": 3}], "belt #1: unknown field 'speed'"),
    ([{"name": 5, "address": "tcp:h:1"}], "belt #1: name"),
    ({"name": "a"}, "belt: expected"),
])
def test_bad_config_tables_are_refused_naming_the_field(tables, named):
    with pytest.raises(ValueError, match=re.escape(named)):
        belts_from_config(tables)


def _options(*argv: str) -> argparse.Namespace:
    parser = argparse.ArgumentParser()
    broker.add_arguments(parser)
    return parser.parse_args(list(argv))


@pytest.mark.parametrize("address, expected", [
    ("localhost:1884", "mqtt://localhost:1884"),
    ("mqtt://broker", "mqtt://broker:1883"),
    ("mqtts://broker", "mqtts://broker:8883"),
    ("mqtts://[::1]:9000", "mqtts://::1:9000"),
])
def test_broker_addresses(address, expected):
    settings = broker.settings(_options("--broker", address))
    assert str(settings) == expected


def test_the_password_comes_from_a_file_or_the_environment_and_is_never_shown(tmp_path, monkeypatch):
    secret = tmp_path / "password"
    secret.write_text("s3cret-pw\n")
    by_file = broker.settings(_options("--broker", "h:1", "--username", "gw", "--password-file", str(secret)))
    monkeypatch.setenv("GW_PASSWORD", "s3cret-pw")
    by_env = broker.settings(None, {"url": "h:1", "username": "gw", "password_env": "GW_PASSWORD"})
    for settings in (by_file, by_env):
        assert settings.password == "s3cret-pw"
        assert "s3cret" not in repr(settings) and "s3cret" not in str(settings)


@pytest.mark.parametrize("argv, table, named", [
    (["--broker", "http://h"], None, "--broker"),
    (["--broker", "mqtt://user:pw@h"], None, "--broker"),
    (["--broker", "h:99999"], None, "--broker"),
    (["--broker", "h:1", "--username", "u", "--password-env", "RUNBELT_TEST_UNSET"], None, "--password-env"),
    (["--broker", "h:1", "--username", "u", "--password-file", "/nonexistent/pw"], None, "--password-file"),
    (["--broker", "h:1", "--password-env", "HOME"], None, "--password-file/--password-env: give --username"),
    (["--broker", "h:1", "--ca", "/etc/ca.pem"], None, "--ca: only for an mqtts"),
    ([], {"url": "h:1", "pasword": "x"}, "broker: unknown field 'pasword'"),
    ([], {"url": 1883}, "broker: url"),
])
def test_bad_broker_settings_are_refused_naming_the_option(argv, table, named):
    with pytest.raises(ValueError, match=re.escape(named)):
        broker.settings(_options(*argv), table)


def test_no_broker_given_is_none():
    assert broker.settings(_options()) is None


def _refusals():
    pytest.importorskip("aiomqtt")
    from aiomqtt.exceptions import MqttCodeError, MqttConnectError, MqttError
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.reasoncodes import ReasonCode

    return [(MqttConnectError(5), True),  # MQTT 3.1.1: not authorized
            (MqttConnectError(ReasonCode(PacketTypes.CONNACK, "Bad user name or password")), True),
            (MqttConnectError(3), False),  # server unavailable: try again
            # A subscribe on a connection already gone: the client's own "not connected" (4).
            (MqttCodeError(4, "Could not subscribe to topic"), False),
            (MqttError("Disconnected during message iteration"), False)]


def test_only_a_refused_connection_counts_as_a_refused_login():
    for error, refused in _refusals():
        assert broker.login_refused(error) is refused, error


def test_a_record_payload_reads_back_as_it_was_made():
    session = topics.new_session(0)
    payload = topics.envelope("left", session, 7, '"n":3,"time":"1970-01-01T00:00:00.000000Z"', "SensorApp",
                              '{"msgId":9}')
    record = topics.parse_record(topics.records("left", "sensor"), payload)
    assert record.key == ("left", session, 7) and record.kind == "sensor"
    assert record.body == {"belt": "left", "session": session, "seq": 7, "n": 3,
                           "time": "1970-01-01T00:00:00.000000Z", "SensorApp": {"msgId": 9}}
    assert session.startswith("19700101T000000Z-") and session != topics.new_session(0)


GOOD = {"belt": "left", "session": "s1", "seq": 1, "n": 1, "SensorApp": {}}


@pytest.mark.parametrize("topic, payload", [
    ("runbelt/left/records/sensor", b"{not json"),
    ("runbelt/left/records/sensor", b"\xff\xfe"),
    ("runbelt/left/records/sensor", b"[1]"),
    ("runbelt/left/records/sensor", json.dumps({**GOOD, "belt": "right"}).encode()),
    ("runbelt/../records/sensor", json.dumps({**GOOD, "belt": ".."}).encode()),
    ("runbelt/left/records/sensor", json.dumps({**GOOD, "session": "../../etc"}).encode()),
    ("runbelt/left/records/sensor", json.dumps({**GOOD, "seq": 0}).encode()),
    ("runbelt/left/records/sensor", json.dumps({**GOOD, "seq": True}).encode()),
    ("runbelt/left/records/sensor", json.dumps({**GOOD, "seq": "1"}).encode()),
    ("runbelt/left/records/firmware", json.dumps(GOOD).encode()),
    ("runbelt/left/records/other", json.dumps(GOOD).encode()),
    ("runbelt/left/status", json.dumps(GOOD).encode()),
])
def test_malformed_records_are_refused(topic, payload):
    with pytest.raises(ValueError):
        topics.parse_record(topic, payload)
