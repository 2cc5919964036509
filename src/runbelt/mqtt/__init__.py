"""Belts' records on an MQTT broker: the topic layout (`topics`) and the broker settings (`broker`).

The gateway publishes (`runbelt gateway`), ingest workers and the web view
read; this package holds only what they share, and imports no MQTT client.
"""
