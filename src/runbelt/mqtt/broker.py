"""Which broker to talk to and as whom: one set of options for every command that uses MQTT.

    --broker HOST:PORT | mqtt://HOST[:PORT] | mqtts://HOST[:PORT]
    --client-id ID --username NAME (--password-file FILE | --password-env VAR)
    --ca FILE --cert FILE --key FILE

The password never comes from the command line (other users of the machine can
read it there) and is never logged or shown: `BrokerSettings` keeps it out of
its repr. A config file's `[broker]` table has the same fields (`url`,
`client_id`, `username`, `password_file`, `password_env`, `ca`, `cert`, `key`).
Beyond a test bench, use a broker that asks for a login, over TLS.
"""

from __future__ import annotations

import argparse
import os
import ssl
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any
from urllib.parse import urlsplit

if TYPE_CHECKING:
    import aiomqtt

PLAIN_PORT = 1883
TLS_PORT = 8883
# CONNACK codes that say the login is wrong or not allowed: MQTT 3.1.1's 4 and 5, MQTT 5's 0x86 and 0x87.
LOGIN_REFUSED = frozenset({4, 5, 0x86, 0x87})


@dataclass(frozen=True)
class BrokerSettings:
    host: str
    port: int = PLAIN_PORT
    tls: bool = False
    client_id: str | None = None
    username: str | None = None
    password: str | None = field(default=None, repr=False)
    ca: Path | None = None
    cert: Path | None = None
    key: Path | None = None

    def __str__(self) -> str:
        return f"{'mqtts' if self.tls else 'mqtt'}://{self.host}:{self.port}"

    def client(self, *, identifier: str | None = None, will: aiomqtt.Will | None = None,
               clean_start: bool = True, session_expiry: int = 0, receive_maximum: int = 0,
               timeout: float = 10.0, **options: Any) -> aiomqtt.Client:
        """An MQTT 5 client for this broker (not connected: use it with `async with`).

        `identifier` overrides the configured client id; with `clean_start`
        false and a `session_expiry` in seconds the broker keeps the session
        (subscriptions and unacknowledged messages) across a reconnect. A
        `receive_maximum` caps the QoS 1 messages the broker sends before the
        client acknowledges them (what a client that acknowledges late holds).
        """
        import aiomqtt
        from paho.mqtt.packettypes import PacketTypes
        from paho.mqtt.properties import Properties

        properties = None
        if session_expiry or receive_maximum:
            properties = Properties(PacketTypes.CONNECT)  # type: ignore[no-untyped-call]
            if session_expiry:
                properties.SessionExpiryInterval = session_expiry
            if receive_maximum:
                properties.ReceiveMaximum = receive_maximum
        return aiomqtt.Client(
            self.host, self.port, username=self.username, password=self.password,
            identifier=identifier or self.client_id, protocol=aiomqtt.ProtocolVersion.V5, will=will,
            clean_start=clean_start, properties=properties, timeout=timeout,
            tls_context=self.tls_context(), **options)

    def tls_context(self) -> ssl.SSLContext | None:
        """The TLS context for an mqtts:// broker: the system's CAs unless `ca` names others."""
        if not self.tls:
            return None
        context = ssl.create_default_context(cafile=str(self.ca) if self.ca else None)
        if self.cert:
            context.load_cert_chain(str(self.cert), str(self.key) if self.key else None)
        return context


def parse_broker(text: str) -> tuple[str, int, bool]:
    """(host, port, tls) of `HOST:PORT` or an mqtt:// or mqtts:// URL; ValueError with a one-line text."""
    if "://" not in text:
        text = f"mqtt://{text}"
    try:
        url = urlsplit(text)
        port = url.port
    except ValueError:
        raise ValueError(f"not a broker address: {text!r}") from None
    if url.scheme not in ("mqtt", "mqtts") or not url.hostname or url.path not in ("", "/") \
            or url.query or url.fragment or url.username or url.password:
        raise ValueError(f"expected HOST:PORT, mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (no login in "
                         f"the address: use --username and --password-file), got {text!r}")
    tls = url.scheme == "mqtts"
    return url.hostname, port or (TLS_PORT if tls else PLAIN_PORT), tls


def add_arguments(parser: argparse.ArgumentParser, *, required: bool = False) -> None:
    """The broker options, in their own group."""
    group = parser.add_argument_group("MQTT broker")
    group.add_argument("--broker", required=required, metavar="ADDRESS",
                       help="HOST:PORT, mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS)")
    group.add_argument("--client-id", metavar="ID", help="the MQTT client id")
    group.add_argument("--username", metavar="NAME")
    secret = group.add_mutually_exclusive_group()
    secret.add_argument("--password-file", type=Path, metavar="FILE",
                        help="read the password from this file (its first line)")
    secret.add_argument("--password-env", metavar="VAR", help="read the password from this environment variable")
    group.add_argument("--ca", type=Path, metavar="FILE", help="CA certificates to check the broker by (TLS)")
    group.add_argument("--cert", type=Path, metavar="FILE", help="client certificate (TLS)")
    group.add_argument("--key", type=Path, metavar="FILE", help="client certificate's key (TLS)")


_FIELDS = ("url", "client_id", "username", "password_file", "password_env", "ca", "cert", "key")


def settings(args: argparse.Namespace, table: Mapping[str, object] | None = None) -> BrokerSettings | None:
    """The broker of the command line, else of a config file's `[broker]` table; None when neither names one.

    ValueError names the option or field at fault (a missing password file,
    an unset variable, a malformed address).
    """
    given: dict[str, Any] = {}
    if table is not None:
        for key, value in table.items():
            if key not in _FIELDS:
                raise ValueError(f"broker: unknown field {key!r}")
            if not isinstance(value, str):
                raise ValueError(f"broker: {key}: expected a string")
            given[key] = value
    for key, option in (("url", "broker"), ("client_id", "client_id"), ("username", "username"),
                        ("password_file", "password_file"), ("password_env", "password_env"),
                        ("ca", "ca"), ("cert", "cert"), ("key", "key")):
        value = getattr(args, option, None)
        if value is not None:
            given[key] = str(value)
    if "url" not in given:
        return None
    try:
        host, port, tls = parse_broker(given["url"])
    except ValueError as e:
        raise ValueError(f"--broker: {e}") from None
    if "password_file" in given and "password_env" in given:
        raise ValueError("broker: give the password by a file or a variable, not both")
    password = _password(given)
    if password is not None and "username" not in given:
        raise ValueError("--password-file/--password-env: give --username too")
    for key in ("ca", "cert", "key"):
        if key in given and not tls:
            raise ValueError(f"--{key}: only for an mqtts:// broker")
    return BrokerSettings(host, port, tls, given.get("client_id"), given.get("username"), password,
                          *(Path(given[k]) if k in given else None for k in ("ca", "cert", "key")))


def _password(given: Mapping[str, str]) -> str | None:
    if "password_file" in given:
        try:
            lines = Path(given["password_file"]).read_text().splitlines()
        except (OSError, UnicodeDecodeError) as e:
            raise ValueError(f"--password-file: cannot read {given['password_file']}: "
                             f"{getattr(e, 'strerror', None) or e}") from None
        return lines[0] if lines else ""
    if "password_env" in given:
        value = os.environ.get(given["password_env"])
        if value is None:
            raise ValueError(f"--password-env: {given['password_env']} is not set")
        return value
    return None


def login_refused(error: BaseException) -> bool:
    """The broker refused the login (wrong user or password, not authorized): retrying cannot mend it.

    Only a refused connection says so. The same numbers on a failed subscribe or
    publish are the MQTT client's own codes (4 is "not connected": a broker gone).
    """
    from aiomqtt.exceptions import MqttConnectError

    rc = getattr(error, "rc", None)
    return isinstance(error, MqttConnectError) and rc is not None and int(getattr(rc, "value", rc)) in LOGIN_REFUSED
