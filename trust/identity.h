#pragma once

// This installation's own key: an Ed25519 key pair made on first start and kept in the
// user's data directory, and a self-signed certificate for it that the encrypted
// connection presents. Peers know us by the key alone (the hash of its public key), so
// the certificate is made afresh from the key at every start and is not stored.
//
// The key file is the one secret Vostrel keeps. It is created 0600 in a 0700 directory,
// written whole before it appears under its name, and never replaced without the user
// asking: a key file others can read is refused (as ssh refuses one), and a damaged one is
// reported and left where it is.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

using evp_pkey_st = struct evp_pkey_st;
using x509_st = struct x509_st;

class Identity {
public:
    static constexpr const char* KEY_FILE_NAME = "identity.key";

    // What loading or making the identity gave: the identity, or a sentence for the user
    // that says what is wrong with the key file and what to do about it.
    struct Loaded {
        std::shared_ptr<const Identity> identity;
        QString problem;
        bool created = false;  // the key was made just now
    };

    // The directory the key is kept in: "identity" in the application's data directory
    // (~/.local/share/Quorvane/Vostrel/identity on Linux).
    static QString default_dir();
    // Reads the key in `dir`, or makes one when there is none.
    static Loaded load_or_create(const QString& dir);
    // Makes a new key in place of the old one (the user asked for it: peers will see a
    // changed key). The old key file is kept beside it as "identity.key.old".
    static Loaded reset(const QString& dir);
    // A key made in memory only (tests, a relay in the tests).
    static std::shared_ptr<const Identity> generate();

    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    // The raw 32-byte Ed25519 public key.
    const QByteArray& public_key() const { return public_key_; }
    // SHA-256 of the DER SubjectPublicKeyInfo: what peers pin.
    const QByteArray& key_hash() const { return key_hash_; }
    // Borrowed; valid as long as this object.
    evp_pkey_st* key() const { return key_; }
    x509_st* certificate() const { return certificate_; }

protected:
    Identity(evp_pkey_st* key, x509_st* certificate);

private:
    evp_pkey_st* key_ = nullptr;
    x509_st* certificate_ = nullptr;
    QByteArray public_key_;
    QByteArray key_hash_;
};

// SHA-256 of the DER SubjectPublicKeyInfo of `key` (empty on failure).
QByteArray key_hash_of(evp_pkey_st* key);
// The raw Ed25519 public key of `key` (empty when it is not an Ed25519 key).
QByteArray ed25519_public_key_of(evp_pkey_st* key);
