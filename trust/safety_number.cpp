/*
 * Derives 30 decimal digits from each of two public keys by repeated hashing, joins them in sorted
 * order and can space the result for display. An empty string stands for failure and passes from
 * the hash through each half to the joined number. Both sides need the same label, version and
 * iteration count to see the same digits.
 */
#include "trust/safety_number.h"

#include <openssl/evp.h>

#include <memory>

namespace safety_number {

namespace {

// Ties the hash to this use: the same key hashed for anything else gives other digits.
constexpr char LABEL[] = "Vostrel safety number";
constexpr unsigned char VERSION[2] = {0, 0};

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// hash₀ = SHA-512(version ‖ key ‖ label); hashᵢ = SHA-512(hashᵢ₋₁ ‖ key).
QByteArray iterated_hash(const QByteArray& key) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context) return {};
    unsigned char hash[64];
    unsigned int length = 0;
    // The label goes in without its terminating zero byte.
    if (EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), VERSION, sizeof VERSION) != 1 ||
        EVP_DigestUpdate(context.get(), key.constData(), static_cast<size_t>(key.size())) != 1 ||
        EVP_DigestUpdate(context.get(), LABEL, sizeof LABEL - 1) != 1 ||
        EVP_DigestFinal_ex(context.get(), hash, &length) != 1)
        return {};
    // Starts at 1 because the hash above counts as the first of the ITERATIONS.
    for (int i = 1; i < ITERATIONS; ++i) {
        if (EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1 ||
            EVP_DigestUpdate(context.get(), hash, sizeof hash) != 1 ||
            EVP_DigestUpdate(context.get(), key.constData(), static_cast<size_t>(key.size())) != 1 ||
            EVP_DigestFinal_ex(context.get(), hash, &length) != 1)
            return {};
    }
    return QByteArray(reinterpret_cast<const char*>(hash), sizeof hash);
}

}  // namespace

QString half_of(const QByteArray& public_key) {
    if (public_key.isEmpty()) return {};
    const QByteArray hash = iterated_hash(public_key);
    // Six chunks of five bytes use the first 30 of the 64.
    if (hash.size() < 30) return {};
    QString digits;
    digits.reserve(HALF_DIGITS);
    // Six chunks of five bytes, each a 40-bit big-endian number taken modulo 100000.
    for (int chunk = 0; chunk < HALF_DIGITS / GROUP_DIGITS; ++chunk) {
        quint64 value = 0;
        // Without the cast, bytes from 0x80 up could be sign-extended and spoil the higher bits.
        for (int i = 0; i < 5; ++i) value = (value << 8) | static_cast<unsigned char>(hash[chunk * 5 + i]);
        // Zero padding keeps each group five wide: the bytes 00 00 01 86 A5 make 100005, which
        // leaves 5 and prints as 00005.
        digits += QStringLiteral("%1").arg(value % 100000, GROUP_DIGITS, 10, QLatin1Char('0'));
    }
    return digits;
}

QString of(const QByteArray& our_public_key, const QByteArray& their_public_key) {
    const QString ours = half_of(our_public_key);
    const QString theirs = half_of(their_public_key);
    if (ours.isEmpty() || theirs.isEmpty()) return {};
    // Both halves have equal length, so comparing them as text orders them as numbers.
    return ours < theirs ? ours + theirs : theirs + ours;
}

QString grouped(const QString& digits, int groups_per_line) {
    QString out;
    // Rounds up, so 12 digits make three groups, the last one with two.
    const int groups = static_cast<int>((digits.size() + GROUP_DIGITS - 1) / GROUP_DIGITS);
    for (int g = 0; g < groups; ++g) {
        // With groups_per_line at zero or below, everything stays on one line.
        if (g > 0) out += (groups_per_line > 0 && g % groups_per_line == 0) ? QLatin1Char('\n') : QLatin1Char(' ');
        out += digits.mid(g * GROUP_DIGITS, GROUP_DIGITS);
    }
    return out;
}

}  // namespace safety_number
