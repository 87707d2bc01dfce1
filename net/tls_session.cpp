#include "net/tls_session.h"

#include "trust/identity.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The reason of the first error OpenSSL queued on this thread, or `otherwise`.
QString openssl_reason(const char* otherwise) {
    const unsigned long code = ERR_get_error();
    // Only the oldest error is reported; the rest are discarded so that they cannot be taken for
    // the reason of a later failure on this thread.
    ERR_clear_error();
    if (code == 0) return QString::fromLatin1(otherwise);
    if (const char* reason = ERR_reason_error_string(code)) return QString::fromLatin1(reason);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// No authority vouches for a Vostrel's certificate: it is self-signed by design, and what
// identifies the peer is its key, compared after the handshake. The handshake itself
// proves that the peer holds the key its certificate carries.
int accept_self_signed(int /*preverified*/, X509_STORE_CTX* /*store*/) { return 1; }

std::unique_ptr<SSL_CTX, ContextFree> make_context(TlsSession::Role role, const Identity& identity, QString* problem) {
    std::unique_ptr<SSL_CTX, ContextFree> context(
        SSL_CTX_new(role == TlsSession::Role::Client ? TLS_client_method() : TLS_server_method()));
    // The chain stops at the first step that fails, so the error read below belongs to that step.
    // The last call checks that certificate and key match.
    const bool ok = context && SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) == 1 &&
                    // Ed25519 is the only key either side has; nothing else is offered or accepted.
                    SSL_CTX_set1_sigalgs_list(context.get(), "ed25519") == 1 &&
                    SSL_CTX_set1_client_sigalgs_list(context.get(), "ed25519") == 1 &&
                    SSL_CTX_use_certificate(context.get(), identity.certificate()) == 1 &&
                    SSL_CTX_use_PrivateKey(context.get(), identity.key()) == 1 &&
                    SSL_CTX_check_private_key(context.get()) == 1;
    if (!ok) {
        if (problem) *problem = openssl_reason("cannot set up TLS");
        return nullptr;
    }
    // Every call is a full handshake: no tickets, no cache, nothing to resume from.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET);
    // In TLS 1.3 the option above only changes the kind of ticket; a count of zero is what keeps a
    // server from sending them.
    SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    // The first flag makes a server ask the client for a certificate, the second makes it refuse a
    // client that sends none.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &accept_self_signed);
    return context;
}

}  // namespace

std::unique_ptr<TlsSession> TlsSession::create(Role role, std::shared_ptr<const Identity> identity, QString* problem) {
    if (!identity) {
        if (problem) *problem = QStringLiteral("no key");
        return nullptr;
    }
    ERR_clear_error();
    const auto context = make_context(role, *identity, problem);
    if (!context) return nullptr;
    SSL* ssl = SSL_new(context.get());  // holds its own reference to the context
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl || !in || !out) {
        if (problem) *problem = openssl_reason("cannot set up TLS");
        BIO_free(in);
        BIO_free(out);
        SSL_free(ssl);
        return nullptr;
    }
    // An empty input is "more to come", never the end of the stream.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    // The SSL object owns both BIOs from here on, so the destructor frees only ssl_; in_ and out_
    // are borrowed pointers into it.
    SSL_set_bio(ssl, in, out);
    if (role == Role::Client) {
        SSL_set_connect_state(ssl);
    } else {
        SSL_set_accept_state(ssl);
    }
    return std::unique_ptr<TlsSession>(new TlsSession(role, ssl, in, out));
}

TlsSession::TlsSession(Role role, SSL* ssl, BIO* in, BIO* out) : role_(role), ssl_(ssl), in_(in), out_(out) {}

TlsSession::~TlsSession() { SSL_free(ssl_); }

void TlsSession::drain_output(QByteArray& out) {
    const size_t pending = BIO_ctrl_pending(out_);
    if (pending == 0) return;
    const qsizetype at = out.size();
    // Appends behind what the caller already has, then trims to what was read: with 5 bytes in out
    // and 100 pending it grows to 105, and a failed read (-1) brings it back to 5.
    out.resize(at + static_cast<qsizetype>(pending));
    const int got = BIO_read(out_, out.data() + at, static_cast<int>(pending));
    out.resize(at + std::max(0, got));
}

bool TlsSession::note_peer_key() {
    X509* cert = SSL_get0_peer_certificate(ssl_);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    peer_public_key_ = ed25519_public_key_of(key);
    peer_key_hash_ = key_hash_of(key);
    if (peer_public_key_.isEmpty() || peer_key_hash_.isEmpty()) {
        failure_ = cert ? QStringLiteral("the peer's key is not an Ed25519 key")
                        : QStringLiteral("the peer sent no certificate");
        return false;
    }
    return true;
}

TlsSession::Step TlsSession::handshake(QByteArrayView incoming, QByteArray& out) {
    std::lock_guard guard(lock_);
    if (failed_) return Step::Failed;
    if (done_) return Step::Done;
    if (!incoming.isEmpty()) {
        // Everything the peer has sent, not what waits in the BIO: OpenSSL takes each
        // record as it comes and gathers a handshake message of up to 128 KiB itself.
        handshake_bytes_ += incoming.size();
        if (handshake_bytes_ > MOST_HANDSHAKE_BYTES) {
            failed_ = true;
            failure_ = QStringLiteral("the handshake is far too large");
            return Step::Failed;
        }
        BIO_write(in_, incoming.data(), static_cast<int>(incoming.size()));
    }
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        drain_output(out);
        if (!note_peer_key()) {
            failed_ = true;
            return Step::Failed;
        }
        done_ = true;
        return Step::Done;
    }
    const int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ) {
        drain_output(out);
        return Step::NeedMore;
    }
    failed_ = true;
    failure_ = openssl_reason("the handshake failed");
    drain_output(out);  // the alert that tells the peer why
    return Step::Failed;
}

bool TlsSession::seal(QByteArrayView plaintext, QByteArray& records) {
    std::lock_guard guard(lock_);
    if (!done_ || failed_) return false;
    // What reading left to send (the answer to a key update) goes first, in its place.
    drain_output(records);
    if (plaintext.isEmpty()) return true;
    ERR_clear_error();
    size_t written = 0;
    // One call may produce several records, each holding at most 16384 bytes of plaintext: 40000
    // bytes become 16384, 16384 and 7232. The memory BIO grows as needed, so a write does not stop
    // halfway for want of room.
    if (SSL_write_ex(ssl_, plaintext.data(), static_cast<size_t>(plaintext.size()), &written) != 1 ||
        written != static_cast<size_t>(plaintext.size())) {
        failed_ = true;
        failure_ = openssl_reason("a record could not be written");
        return false;
    }
    drain_output(records);
    return true;
}

TlsSession::Opened TlsSession::open(QByteArrayView records, QByteArray& plaintext) {
    std::lock_guard guard(lock_);
    if (!done_ || failed_) return Opened::Failed;
    // Empty input is still worth a call: data that arrived together with the last handshake bytes
    // already waits in in_.
    if (!records.isEmpty()) BIO_write(in_, records.data(), static_cast<int>(records.size()));
    char buffer[16 * 1024];
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        if (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) == 1) {
            plaintext.append(buffer, static_cast<qsizetype>(got));
            continue;
        }
        const int error = SSL_get_error(ssl_, 0);
        // The normal way out: all complete records are read, and the start of an unfinished one is
        // kept for the next call.
        if (error == SSL_ERROR_WANT_READ) return Opened::Ok;
        // The peer closed the stream in order; plaintext read before that stays with the caller,
        // and failed_ is not set.
        if (error == SSL_ERROR_ZERO_RETURN) return Opened::Closed;
        failed_ = true;
        failure_ = openssl_reason("a record could not be read");
        return Opened::Failed;
    }
}

QByteArray TlsSession::export_secret(const QByteArray& label, int length) const {
    if (!done_ || length <= 0) return {};
    QByteArray out(length, Qt::Uninitialized);
    if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), static_cast<size_t>(length),
                                   label.constData(), static_cast<size_t>(label.size()), nullptr, 0, 0) != 1) {
        ERR_clear_error();
        return {};
    }
    return out;
}
