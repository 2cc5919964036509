"""Ingest: every belt's records from an MQTT broker into a store, by as many workers as the traffic needs.

Workers share the records by an MQTT 5 shared subscription: the broker hands
each message to one member of the group. A record is acknowledged to the
broker only once its row is committed, so what a worker had not stored when
it died is sent again; the store's key drops what it had stored but not yet
acknowledged. Each worker keeps a persistent session under a stable client
id, so a restarted worker gets back what was in flight at its death.
"""
