#pragma once

// The safety number two people compare to know that no one sits between them: 60 digits,
// shown as 12 groups of 5. Each installation's half is 30 digits drawn from an iterated
// hash of its own public key, so that a relay would have to find a key of its own whose
// 30 digits match (about 2^100 tries, each costing thousands of hashes), not just any pair
// of keys with a matching short hash of both. The halves are put in a fixed order (the
// smaller first), so that both sides show the same number whoever called.

#include <QByteArray>
#include <QString>

namespace safety_number {

constexpr int ITERATIONS = 5200;
constexpr int HALF_DIGITS = 30;
constexpr int GROUP_DIGITS = 5;

// The 30 digits of one public key (the raw 32-byte Ed25519 key). Empty for an empty key.
QString half_of(const QByteArray& public_key);
// The 60 digits of a call between the two keys; the same whichever is `ours`.
QString of(const QByteArray& our_public_key, const QByteArray& their_public_key);
// "12345 67890 …": the digits in groups of five, `groups_per_line` groups to a line.
QString grouped(const QString& digits, int groups_per_line = 4);

}  // namespace safety_number
