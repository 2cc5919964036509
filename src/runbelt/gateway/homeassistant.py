"""Home Assistant MQTT discovery: each belt as one device with a few sensors.

The configs are retained under `homeassistant/sensor/<unique_id>/config`; the
sensors read the belt's retained state JSON (runbelt.mqtt.topics.state) and
count as available while the belt's status is "online". The values are the
device's own numbers (speed and gradient in device units, as the device sends
them), cadence in steps a minute as the live monitor works it out.
"""

from __future__ import annotations

import json

from runbelt.mqtt import topics

# key in the state JSON, sensor name, unit, icon
SENSORS = (
    ("belt_state", "Belt state", None, "mdi:treadmill"),
    ("speed", "Speed", None, "mdi:speedometer"),
    ("gradient", "Gradient", None, "mdi:slope-uphill"),
    ("cadence", "Cadence", "steps/min", "mdi:shoe-print"),
    ("abnormal_gait", "Last abnormal gait", None, "mdi:alert"),
)


def device_id(gateway: str, belt: str) -> str:
    return f"runbelt_{gateway}_{belt}".replace(".", "_").replace("-", "_")


def config_topic(unique_id: str) -> str:
    return f"{topics.DISCOVERY_PREFIX}/sensor/{unique_id}/config"


def configs(gateway: str, belt: str, serial: str | None = None, firmware: str | None = None) -> list[tuple[str, bytes]]:
    """(topic, retained payload) of every sensor of `belt`."""
    ident = device_id(gateway, belt)
    device: dict[str, object] = {"identifiers": [ident], "name": f"Belt {belt}", "model": "runbelt belt"}
    if serial:
        device["serial_number"] = serial
    if firmware:
        device["sw_version"] = firmware
    out = []
    for key, name, unit, icon in SENSORS:
        unique = f"{ident}_{key}"
        config: dict[str, object] = {
            "name": name, "unique_id": unique, "object_id": unique, "icon": icon,
            "state_topic": topics.state(belt), "value_template": f"{{{{ value_json.{key} }}}}",
            "availability": [{"topic": topics.status(belt),
                              "value_template": "{{ 'online' if value == 'online' else 'offline' }}"}],
            "device": device,
        }
        if unit is not None:
            config["unit_of_measurement"] = unit
            config["state_class"] = "measurement"
        out.append((config_topic(unique), json.dumps(config, separators=(",", ":")).encode()))
    return out
