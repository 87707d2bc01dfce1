#pragma once

// TLS 1.3 over a connection's bytes, without touching the socket: records come in and go
// out as byte strings (OpenSSL's memory BIOs), so that the socket layer keeps its own
// blocking reads, time-outs and shutdown, and a hang-up never waits for OpenSSL.
//
// Both sides present the certificate of their installation key (Ed25519) and both ask for
// the other's. No certificate authority vouches for either: what proves who the peer is,
// is the hash of its key, which the caller of this class compares with the one it knows.
// TLS 1.3 only, Ed25519 signatures only, no session tickets and no resumption: every
// call is a full handshake that proves possession of both keys.
//
// Threads: every OpenSSL call on the session is made under the session's own lock, held
// only for that call. The caller keeps the records in order on the wire: seal() and the
// send of what it returned are one step for the sending side (PeerSocket holds its send
// lock around both), and one reader feeds open().

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <mutex>

class Identity;
using ssl_st = struct ssl_st;
using bio_st = struct bio_st;

class TlsSession {
public:
    enum class Role { Client, Server };
    enum class Step { NeedMore, Done, Failed };
    enum class Opened { Ok, Closed, Failed };

    // The first byte of a TLS record carrying a handshake message.
    static constexpr unsigned char HANDSHAKE_RECORD = 0x16;
    // The most a peer may send before the handshake is done, in all (a Vostrel's flights
    // are a few kilobytes together; certificates here are small). Bytes beyond it fail
    // the handshake before OpenSSL sees them.
    static constexpr qsizetype MOST_HANDSHAKE_BYTES = 64 * 1024;

    // Null, with `problem` set, when OpenSSL cannot set the session up.
    static std::unique_ptr<TlsSession> create(Role role, std::shared_ptr<const Identity> identity, QString* problem);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    Role role() const { return role_; }

    // Feeds what arrived from the peer (nothing, for the client's first call) and moves
    // the handshake on; `out` gets the bytes to send now, in every case (a failed
    // handshake may still have an alert to send). After Done, application data that came
    // with the last flight waits inside; open() with nothing returns it.
    Step handshake(QByteArrayView incoming, QByteArray& out);
    bool handshake_done() const { return done_; }
    // Why the handshake or a record failed, for the user and the console.
    const QString& failure() const { return failure_; }

    // After Done: the peer's key (raw Ed25519) and the hash of its SubjectPublicKeyInfo.
    const QByteArray& peer_public_key() const { return peer_public_key_; }
    const QByteArray& peer_key_hash() const { return peer_key_hash_; }

    // After Done: `length` bytes that only this connection's two ends can derive (the TLS
    // exporter, RFC 8446 7.5) under `label`; empty when the session cannot give them. A
    // call keeps such a secret to prove later that a new connection belongs to it.
    QByteArray export_secret(const QByteArray& label, int length) const;

    // One packet into records appended to `records` (records of at most 16 KiB of
    // plaintext each). False when the session cannot write any more.
    bool seal(QByteArrayView plaintext, QByteArray& records);
    // Records from the peer; their plaintext is appended to `plaintext`. Closed: the peer
    // said it closes. Failed: a record that does not decrypt or is out of its place (a
    // flipped bit, a replay, a cut): the connection cannot be trusted any more.
    Opened open(QByteArrayView records, QByteArray& plaintext);

private:
    TlsSession(Role role, ssl_st* ssl, bio_st* in, bio_st* out);
    void drain_output(QByteArray& out);
    bool note_peer_key();

    const Role role_;
    mutable std::mutex lock_;
    ssl_st* ssl_ = nullptr;
    bio_st* in_ = nullptr;   // what the peer sent, for OpenSSL to read (owned by ssl_)
    bio_st* out_ = nullptr;  // what OpenSSL wrote, to be sent (owned by ssl_)
    bool done_ = false;
    bool failed_ = false;
    qsizetype handshake_bytes_ = 0;  // what handshake() has been given
    QString failure_;
    QByteArray peer_public_key_;
    QByteArray peer_key_hash_;
};
