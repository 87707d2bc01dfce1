// The installation's key and the safety number: the key file's creation, permissions and
// damage on a real file system, the certificate made from the key, and the number's
// derivation pinned by vectors computed apart from this code.

#include "trust/identity.h"
#include "trust/safety_number.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns the permission bits without the file type, or 0 if the path cannot be examined, which
// matches none of the modes expected in these tests.
mode_t mode_of(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets the mode with chmod after writing, because the mode a new file gets is cut by the process's
// umask. 0640 and 0604 must arrive exactly as given.
void write_file(const QString& path, const QByteArray& data, mode_t mode) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Makes a fresh private key in PEM form for the damage cases. With a passphrase the key is written
// encrypted, otherwise in the clear.
QByteArray pem_of_new_key(const char* type, const char* passphrase = nullptr) {
    // The arguments after the type are variadic, and for RSA OpenSSL reads a size_t there. A plain
    // int literal would have the wrong type, hence size_t{2048}. Ed25519 takes no size.
    EVP_PKEY* key = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                               : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    BIO* bio = BIO_new(BIO_s_mem());
    if (passphrase) {
        PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase, static_cast<int>(strlen(passphrase)),
                                      nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied into the QByteArray
    // before BIO_free releases it.
    const long length = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, static_cast<qsizetype>(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty home of its own.
class IdentityFiles : public ::testing::Test {
protected:
    QTemporaryDir home;
    // Two levels below the temporary directory, and neither exists at first: load_or_create has to
    // make the parent folder too.
    QString dir() const { return home.path() + QStringLiteral("/data/identity"); }
    QString key_path() const { return dir() + QStringLiteral("/identity.key"); }
};

TEST_F(IdentityFiles, FirstStartMakesAPrivateKeyThatLaterStartsRead) {
    const Identity::Loaded made = Identity::load_or_create(dir());
    ASSERT_TRUE(made.identity) << made.problem.toStdString();
    EXPECT_TRUE(made.created);
    // Only the owner may read or write the key, and only the owner may enter its folder.
    EXPECT_EQ(mode_of(key_path()), 0600u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    // Written whole under its name: nothing else is left in the folder.
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("identity.key")});
    // 32 bytes is the size of a raw Ed25519 public key, and also of a SHA-256 hash.
    EXPECT_EQ(made.identity->public_key().size(), 32);
    EXPECT_EQ(made.identity->key_hash().size(), 32);

    // The second call stands for a later start: it must find the file, report created as false and
    // yield the same key.
    const Identity::Loaded again = Identity::load_or_create(dir());
    ASSERT_TRUE(again.identity) << again.problem.toStdString();
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.identity->public_key(), made.identity->public_key());
    EXPECT_EQ(again.identity->key_hash(), made.identity->key_hash());
}

TEST_F(IdentityFiles, TheCertificateCarriesTheKeyAndIsSignedByIt) {
    const Identity::Loaded loaded = Identity::load_or_create(dir());
    ASSERT_TRUE(loaded.identity);
    X509* cert = loaded.identity->certificate();
    ASSERT_NE(cert, nullptr);
    // EVP_PKEY_eq can also return negative values for keys it cannot compare, so the result is
    // checked against 1 and not just for being non-zero.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), loaded.identity->key()), 1);
    // Checks the signature alone, with the identity's own key: the certificate is self-signed.
    // Dates and trust chains play no part in this call.
    EXPECT_EQ(X509_verify(cert, loaded.identity->key()), 1);
    // What a peer pins is the hash of the key the certificate carries.
    EXPECT_EQ(key_hash_of(X509_get0_pubkey(cert)), loaded.identity->key_hash());
    // The hash is over the DER SubjectPublicKeyInfo: a fixed 12-byte prefix and the key.
    const QByteArray spki = QByteArray::fromHex("302a300506032b6570032100") + loaded.identity->public_key();
    // Hashes the 12 + 32 = 44 bytes directly with OpenSSL, so the expected value does not come
    // from key_hash_of.
    unsigned char digest[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(spki.constData(), static_cast<size_t>(spki.size()), digest, &length, EVP_sha256(), nullptr),
              1);
    EXPECT_EQ(loaded.identity->key_hash(), QByteArray(reinterpret_cast<const char*>(digest), 32));
}

// The first two rows hold valid keys, so only their mode can cause the refusal. The others have
// the proper mode and fail on content. The cut at 60 characters leaves the 28 of the BEGIN line
// with its line break, and 32 of the 64 base64 characters. An encrypted key is well formed but
// counts as damaged here.
TEST_F(IdentityFiles, AKeyFileThatIsExposedOrDamagedIsRefusedAndLeftAsItIs) {
    const struct {
        const char* name;
        QByteArray data;
        mode_t mode;
        // A part of the expected message; the full one must also name the key file's path.
        const char* says;
    } cases[] = {
        {"readable by the group", pem_of_new_key("ED25519"), 0640, "can be read by other users"},
        {"readable by everyone", pem_of_new_key("ED25519"), 0604, "can be read by other users"},
        {"empty", QByteArray(), 0600, "is damaged (empty)"},
        {"garbage", QByteArray("not a key at all\n"), 0600, "is damaged"},
        {"cut short", pem_of_new_key("ED25519").left(60), 0600, "is damaged"},
        {"another kind of key", pem_of_new_key("RSA"), 0600, "not an Ed25519 key"},
        {"encrypted", pem_of_new_key("ED25519", "secret"), 0600, "is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, so that the count of one file at the end belongs to
        // this row alone.
        QDir(dir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir()));
        write_file(key_path(), c.data, c.mode);
        const Identity::Loaded loaded = Identity::load_or_create(dir());
        EXPECT_FALSE(loaded.identity);
        EXPECT_TRUE(loaded.problem.contains(QLatin1String(c.says))) << loaded.problem.toStdString();
        EXPECT_TRUE(loaded.problem.contains(key_path()));
        // Never replaced or tightened behind the user's back.
        EXPECT_EQ(contents(key_path()), c.data);
        EXPECT_EQ(mode_of(key_path()), c.mode);
        // No backup or temporary file may appear beside the refused key.
        EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }
}

TEST_F(IdentityFiles, InstancesStartingTogetherAllEndWithTheOneKeyOnDisk) {
    // Sized in advance and never resized while the threads run. Each thread writes only its own
    // element, so no lock is needed, and the joins below come before any element is read.
    std::vector<std::shared_ptr<const Identity>> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got) {
        threads.emplace_back([&] { slot = Identity::load_or_create(dir()).identity; });
    }
    for (auto& t : threads) t.join();
    // Read after the race has ended, this is the key every thread must have received. A thread
    // that returned a key which then lost its place on disk would show up here.
    const Identity::Loaded on_disk = Identity::load_or_create(dir());
    ASSERT_TRUE(on_disk.identity);
    for (const auto& identity : got) {
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->public_key(), on_disk.identity->public_key());
    }
    // Instances that lost the race must also have cleared away anything they wrote.
    EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(IdentityFiles, ResetMakesANewKeyAndKeepsTheOldBesideIt) {
    const Identity::Loaded first = Identity::load_or_create(dir());
    ASSERT_TRUE(first.identity);
    // Taken before the reset, which puts another key under this name. The .old file must match
    // these bytes exactly.
    const QByteArray old_file = contents(key_path());
    const Identity::Loaded fresh = Identity::reset(dir());
    ASSERT_TRUE(fresh.identity) << fresh.problem.toStdString();
    EXPECT_NE(fresh.identity->public_key(), first.identity->public_key());
    EXPECT_EQ(contents(key_path() + QStringLiteral(".old")), old_file);
    EXPECT_EQ(mode_of(key_path()), 0600u);
    // Shows that the new key was stored and not merely returned.
    EXPECT_EQ(Identity::load_or_create(dir()).identity->public_key(), fresh.identity->public_key());
}

// --- the safety number ------------------------------------------------------------------

QByteArray counting_key() {
    QByteArray key(32, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
    return key;
}

// Bytes ff down to e0, so that as raw bytes this key sorts after counting_key().
QByteArray falling_key() {
    QByteArray key(32, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(0xff - i);
    return key;
}

// Six chunks of five digits make the 30 digits of a half. Chunks keep their leading zeros: the
// fourth one for the counting key is 00206, and printing it as 206 would shorten the number.
TEST(SafetyNumber, HalvesFollowTheFixedDerivation) {
    // Computed apart from this code: SHA-512 of 00 00 ‖ key ‖ "Vostrel safety number",
    // then 5199 times SHA-512 of the hash ‖ key; six 5-byte big-endian chunks, each mod 100000.
    EXPECT_EQ(safety_number::half_of(counting_key()), QStringLiteral("572633562677664002060583770504"));
    EXPECT_EQ(safety_number::half_of(falling_key()), QStringLiteral("343933115781287864583012973514"));
    EXPECT_EQ(safety_number::half_of(QByteArray(32, '\0')), QStringLiteral("759199104230020191951605744481"));
    // No key gives no digits, rather than the digits of an empty input.
    EXPECT_TRUE(safety_number::half_of(QByteArray()).isEmpty());
}

TEST(SafetyNumber, BothSidesShowTheSameDigitsWhoeverCalled) {
    // The half of the falling key comes first, as 34393 is below 57263, although the counting key
    // is the smaller one as bytes. The order follows the halves, not the keys or the argument
    // order.
    const QString expected = QStringLiteral("343933115781287864583012973514572633562677664002060583770504");
    EXPECT_EQ(safety_number::of(counting_key(), falling_key()), expected);
    EXPECT_EQ(safety_number::of(falling_key(), counting_key()), expected);
    // The 60 digits form twelve groups of five, four to a line by default.
    EXPECT_EQ(safety_number::grouped(expected),
              QStringLiteral("34393 31157 81287 86458\n30129 73514 57263 35626\n77664 00206 05837 70504"));
    // With 0 there are no line breaks, so twelve groups have eleven blanks between them.
    EXPECT_EQ(safety_number::grouped(expected, 0).count(QLatin1Char(' ')), 11);

    // A relay's own key changes its half, and so the number.
    QByteArray other = counting_key();
    // Flips a single bit, turning the last byte from 1f to 1e.
    other[31] = static_cast<char>(other[31] ^ 1);
    EXPECT_NE(safety_number::of(other, falling_key()), expected);
    // One missing key empties the whole number, so half a number is never shown.
    EXPECT_TRUE(safety_number::of(QByteArray(), falling_key()).isEmpty());

    // Random keys repeat the symmetry check without relying on which half happens to sort first.
    const auto a = Identity::generate();
    const auto b = Identity::generate();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(safety_number::of(a->public_key(), b->public_key()), safety_number::of(b->public_key(), a->public_key()));
    EXPECT_EQ(safety_number::of(a->public_key(), b->public_key()).size(), 60);
}

}  // namespace
