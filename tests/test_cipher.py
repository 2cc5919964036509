"""The payload cipher against the cryptography package's HKDF and AES-GCM."""

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from hypothesis import given, settings
from hypothesis import strategies as st

import runbelt_sdk as rb
from conftest import NONCE, payload_key


def test_key_derivation_matches_hkdf_sha256():
    # The sealed form of the empty plaintext is nonce | tag under the derived key.
    assert rb.encrypt(b"") == NONCE + AESGCM(payload_key()).encrypt(NONCE, b"", None)


@settings(max_examples=60, deadline=None)
@given(st.binary(max_size=300))
def test_encrypt_matches_aes_gcm_and_decrypt_inverts_it(plaintext):
    sealed = rb.encrypt(plaintext)
    assert len(sealed) == len(plaintext) + 28
    assert sealed == NONCE + AESGCM(payload_key()).encrypt(NONCE, plaintext, None)
    if plaintext:
        assert rb.decrypt(sealed[12:]) == plaintext
        assert rb.decrypt(AESGCM(payload_key()).encrypt(NONCE, plaintext, None)) == plaintext
    with pytest.raises(OSError) as info:
        rb.decrypt(sealed)  # the nonce prefix is not part of the cipher bytes
    assert info.value.args == ("AES-GCM decryption or verification failed",) or len(sealed) < 17


@pytest.mark.parametrize("n", [0, 1, 16])
def test_too_short_cipher_bytes(n):
    with pytest.raises(OSError) as info:
        rb.decrypt(bytes(n))
    assert type(info.value) is OSError
    assert info.value.args == ("cipher_bytes too short",)


def test_empty_plaintext_round_trip_is_too_short():
    with pytest.raises(OSError, match="^cipher_bytes too short$"):
        rb.decrypt(rb.encrypt(b"")[12:])


def test_seventeen_bytes_either_open_or_fail_verification():
    good = rb.encrypt(b"x")[12:]
    assert len(good) == 17 and rb.decrypt(good) == b"x"
    with pytest.raises(OSError, match="^AES-GCM decryption or verification failed$"):
        rb.decrypt(bytes(17))


def test_every_single_bit_flip_is_rejected():
    cipher = rb.encrypt(b"treadmill payload")[12:]
    for i in range(len(cipher)):
        for bit in range(8):
            damaged = bytearray(cipher)
            damaged[i] ^= 1 << bit
            with pytest.raises(OSError, match="^AES-GCM decryption or verification failed$"):
                rb.decrypt(damaged)


def test_argument_errors_come_before_cipher_work():
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        rb.decrypt("abc")
    assert rb.encrypt([0, 255, 16]) == rb.encrypt(bytes([0, 255, 16]))
    with pytest.raises(OverflowError):
        rb.encrypt([256])
