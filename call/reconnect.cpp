/*
 * Decides when an interrupted call tries again or is given up, proves that a new connection
 * belongs to it, and picks what goes out on that connection. Nothing here locks, sleeps or sends:
 * the owner passes the time in and acts on the results. A token from next_token() at one end
 * passes check() at the other only if both hold the same exported bytes. ChatLedger's rising
 * numbers are what ChatIntake compares to drop repeats.
 */
#include "call/reconnect.h"

#include "net/tls_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

// --- Reconnect ---------------------------------------------------------------------------------

void Reconnect::interrupted(Clock::time_point now) {
    if (state_ != State::Connected) return;
    since_ = now;
    tries_ = 0;
    // With no last try, the first tick() in Reconnecting is due at once.
    last_try_.reset();
    state_ = role_ == Role::Caller && peer_reconnects_ ? State::Reconnecting : State::Interrupted;
}

void Reconnect::restored(Clock::time_point) {
    if (state_ == State::Lost) return;  // the call has ended: nothing brings it back
    state_ = State::Connected;
    tries_ = 0;
    last_try_.reset();
}

bool Reconnect::tick(Clock::time_point now) {
    if (state_ == State::Connected || state_ == State::Lost) return false;
    // Tested before the retry, so a tick at exactly 60 s ends the call instead of starting one
    // more try. It also covers a callee, which stays in Interrupted.
    if (peer_reconnects_ && now - since_ >= GIVE_UP_AFTER) {
        state_ = State::Lost;
        return false;
    }
    if (state_ != State::Reconnecting) return false;
    // With a last try at 0 s and a tick at 2.3 s, two whole periods are added: last_try_ becomes 2
    // s and the next try is due at 3 s. The missed one is skipped, not made up.
    if (last_try_ && now - *last_try_ < RETRY_EVERY) return false;
    // Counted from when each was due, so that late ticks do not stretch the rhythm.
    last_try_ = last_try_ ? *last_try_ + RETRY_EVERY * ((now - *last_try_) / RETRY_EVERY) : now;
    ++tries_;
    return true;
}

Reconnect::Clock::duration Reconnect::outage(Clock::time_point now) const {
    return state_ == State::Connected ? Clock::duration::zero() : now - since_;
}

// --- CallProof ---------------------------------------------------------------------------------

namespace {

const QByteArray MAC_CONTEXT = QByteArrayLiteral("Vostrel resume");

QByteArray counter_bytes(uint32_t counter) {
    QByteArray out(CallProof::COUNTER_BYTES, Qt::Uninitialized);
    for (int i = 0; i < CallProof::COUNTER_BYTES; ++i) out[i] = static_cast<char>(counter >> (8 * (3 - i)));
    return out;
}

uint32_t counter_of(QByteArrayView bytes) {
    uint32_t counter = 0;
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the higher
    // bytes.
    for (int i = 0; i < CallProof::COUNTER_BYTES; ++i) counter = (counter << 8) | static_cast<unsigned char>(bytes[i]);
    return counter;
}

}  // namespace

std::optional<CallProof> CallProof::from_session(const TlsSession& session, const QByteArray& pinned_peer_key) {
    const QByteArray exported = session.export_secret(QByteArray(EXPORTER_LABEL), ID_BYTES + SECRET_BYTES);
    if (exported.size() != ID_BYTES + SECRET_BYTES) return std::nullopt;
    return CallProof(exported, pinned_peer_key);
}

CallProof::CallProof(const QByteArray& exported, const QByteArray& pinned_peer_key)
    : id_(exported.left(ID_BYTES)), secret_(exported.mid(ID_BYTES, SECRET_BYTES)), pinned_key_(pinned_peer_key) {}

QByteArray CallProof::call_id_of(QByteArrayView token) {
    if (token.size() != TOKEN_BYTES) return {};
    return token.first(ID_BYTES).toByteArray();
}

QByteArray CallProof::mac(uint32_t counter) const {
    const QByteArray message = MAC_CONTEXT + id_ + counter_bytes(counter);
    QByteArray out(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret_.constData(), static_cast<int>(secret_.size()),
              reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()),
              reinterpret_cast<unsigned char*>(out.data()), &length)) {
        // check() meets this empty result with its size test and answers Forged.
        return {};
    }
    out.truncate(static_cast<qsizetype>(length));
    return out;
}

QByteArray CallProof::next_token() {
    // The counter is spent even if the token never arrives; check() accepts gaps.
    const uint32_t counter = next_counter_++;
    return id_ + counter_bytes(counter) + mac(counter);
}

CallProof::Verdict CallProof::check(QByteArrayView token, const QByteArray& peer_key) {
    if (token.size() != TOKEN_BYTES) return Verdict::Malformed;
    if (CRYPTO_memcmp(token.data(), id_.constData(), ID_BYTES) != 0) return Verdict::NotThisCall;
    const uint32_t counter = counter_of(token.sliced(ID_BYTES, COUNTER_BYTES));
    const QByteArray expected = mac(counter);
    if (expected.size() != MAC_BYTES ||
        CRYPTO_memcmp(token.data() + ID_BYTES + COUNTER_BYTES, expected.constData(), MAC_BYTES) != 0) {
        return Verdict::Forged;
    }
    // After 3 is taken, 2 and 3 are refused and 5 passes. Counter 0 is refused from the start.
    if (counter <= highest_taken_) return Verdict::Replayed;
    // Tested before highest_taken_ moves, so a token shown under another key does not use up its
    // counter.
    if (pinned_key_.isEmpty() || peer_key != pinned_key_) return Verdict::OtherKey;
    highest_taken_ = counter;
    return Verdict::Accepted;
}

// --- what a resumed connection carries -----------------------------------------------------------

bool keep_on_resume(SendKind kind, std::chrono::steady_clock::time_point queued_at,
                    std::chrono::steady_clock::time_point resume_at) {
    return kind == SendKind::Control || queued_at >= resume_at;
}

uint32_t ChatLedger::add(const QString& text) {
    const uint32_t seq = next_++;
    pending_.push_back({seq, text});
    return seq;
}

// Numbers rise from front to back, so with 4, 5 and 6 pending, 5 leaves only 6, and a repeated 5
// changes nothing.
void ChatLedger::acknowledged(uint32_t seq) {
    while (!pending_.empty() && pending_.front().seq <= seq) pending_.pop_front();
}

// Lines must come in rising order: once 5 is taken, a late 4 is refused as already shown.
bool ChatIntake::take(uint32_t seq) {
    if (seq <= last_) return false;
    last_ = seq;
    return true;
}
