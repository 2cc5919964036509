"""`runbelt gateway`'s parts: settings, the outbox, the publisher, a belt's records, Home Assistant, the service."""
