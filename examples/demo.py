"""A small tour of runbelt_sdk: version, outbound frames and the payload cipher."""

import logging

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

import runbelt_sdk  # noqa: E402  (after logging is configured, to show the import record)


def main() -> None:
    print("SDK version:", runbelt_sdk.get_sdk_version())
    print("device-information request:", runbelt_sdk.get_device_info().hex(" "))

    sealed = runbelt_sdk.encrypt(b"\x08\x07")
    print("sealed payload (nonce | ciphertext | tag):", sealed.hex(" "))
    print("opened again:", runbelt_sdk.decrypt(sealed[12:]))
    print("framed for the device:", runbelt_sdk.wrap_message(sealed[12:]).hex(" "))
    print("families:", [name for name, v in vars(runbelt_sdk.MsgType).items()
                        if isinstance(v, runbelt_sdk.MsgType)])


if __name__ == "__main__":
    main()
