/*
 * Turns an Ed25519 private key, read from a PEM file or freshly generated, into an object that
 * holds the key, a certificate signed with it and two byte strings derived from its public half.
 * Loading looks whether the file name exists, then reads that file or creates one; a reset renames
 * the old file first and then takes the creating path. Both paths, and the memory-only one, end in
 * identity_of, which gives null on failure. File problems travel back as text in Loaded, beside a
 * null identity.
 */
#include "trust/identity.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

// A key file is a few hundred bytes; anything much larger is not one.
constexpr qint64 MOST_KEY_FILE_BYTES = 64 * 1024;
// The certificate says nothing about the user: peers check the key, not the name.
constexpr const char* CERTIFICATE_NAME = "Vostrel";
// Roughly a hundred years, counted from the moment the certificate is made.
constexpr long CERTIFICATE_DAYS = 36500;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

QString system_error(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Takes the earliest error in the thread's OpenSSL queue and empties the rest, so that a later
// failure does not report a stale one. With nothing queued it falls back to a fixed sentence.
QString openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return QStringLiteral("not a key Vostrel can read");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Never asks for a passphrase (OpenSSL's default would prompt on the terminal): an
// encrypted key file is one we cannot read.
int no_passphrase(char*, int, int, void*) { return 0; }

KeyPtr new_ed25519_key() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

// The key is borrowed: the certificate takes its own reference to it, and the caller still owns
// the one passed in.
CertPtr self_signed_certificate(EVP_PKEY* key) {
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7f;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serial_set = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Points into the certificate, which owns it, so it is not freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The order matters: the name is filled in before it is copied as the issuer, and signing
    // comes last because it covers all the other fields. Version 2 means X.509 v3, as the field
    // counts from zero. The start lies a day back, so a peer whose clock is some hours slow still
    // finds the certificate valid.
    const bool ok =
        serial_set && X509_set_version(cert.get(), 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 60 * 60) &&
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), CERTIFICATE_DAYS, 0, nullptr) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(CERTIFICATE_NAME),
                                   -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
        // Ed25519 signs the message itself: no separate digest.
        X509_sign(cert.get(), key, nullptr) > 0;
    return ok ? std::move(cert) : nullptr;
}

std::shared_ptr<const Identity> identity_of(KeyPtr key);

QString damaged_text(const QString& path, const QString& reason) {
    return QStringLiteral(
               "The key file %1 is damaged (%2). Vostrel left it as it is and makes no new key in its place: "
               "move it away to make a new identity (your peers will then see a changed key).")
        .arg(path, reason);
}

QString exposed_text(const QString& path) {
    return QStringLiteral(
               "The key file %1 can be read by other users, so Vostrel will not use it. "
               "Make it private (chmod 600 %1) and start Vostrel again.")
        .arg(path);
}

// The checks run on the open descriptor, not on the path, so the file that was examined is the one
// that is read, even if the name changes hands in between.
Identity::Loaded read_key_file(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // With O_NOFOLLOW a symbolic link under this name fails to open and is reported as unreadable.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {nullptr, QStringLiteral("Cannot read the key file %1: %2").arg(path, system_error(errno))};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {nullptr, damaged_text(path, QStringLiteral("not a regular file"))};
    }
    // Any group or other bit refuses the file: 0640 leaves 040 and is turned away, 0600 leaves 0
    // and passes.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        return {nullptr, exposed_text(path)};
    }
    // Checked before the buffer is allocated; it also keeps the size well within the int that
    // BIO_new_mem_buf takes.
    if (info.st_size > MOST_KEY_FILE_BYTES) {
        ::close(fd);
        return {nullptr, damaged_text(path, QStringLiteral("far too large for a key"))};
    }
    QByteArray pem(static_cast<qsizetype>(info.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    // One read may return less than asked for, so this goes on until the buffer is full, the file
    // ends early or an error stops it.
    while (got < pem.size()) {
        const ssize_t n = ::read(fd, pem.data() + got, static_cast<size_t>(pem.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    // Drops the uninitialized tail when fewer bytes arrived than fstat announced.
    pem.truncate(got);
    if (pem.isEmpty()) return {nullptr, damaged_text(path, QStringLiteral("empty"))};

    // The BIO reads the bytes of pem in place, so pem has to outlive it.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    // Clears leftovers of earlier calls, so that the reason shown belongs to this parse.
    ERR_clear_error();
    KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_passphrase, nullptr) : nullptr);
    if (!key) return {nullptr, damaged_text(path, openssl_error())};
    // The PEM reader accepts other kinds as well, such as RSA, hence the separate test.
    if (!EVP_PKEY_is_a(key.get(), "ED25519"))
        return {nullptr, damaged_text(path, QStringLiteral("not an Ed25519 key"))};
    std::shared_ptr<const Identity> identity = identity_of(std::move(key));
    if (!identity) return {nullptr, damaged_text(path, openssl_error())};
    return {identity, QString(), false};
}

// The key directory, made 0700 when it is new. A directory that exists keeps the
// permissions its owner gave it.
QString make_key_dir(const QString& dir) {
    QFileInfo info(dir);
    if (info.isDir()) return {};
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("Cannot make the folder %1 for Vostrel's key").arg(info.absolutePath());
    // mkpath made just the parents, with default permissions; this last level gets 0700 from the
    // start. EEXIST counts as success because another instance may have made the folder since the
    // test above. If a plain file has the name, mkstemp fails later and reports it.
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("Cannot make the folder %1 for Vostrel's key: %2").arg(dir, system_error(errno));
    return {};
}

// Writes a new key to `path` so that it is whole before it has its name, and never over a
// file that appeared meanwhile (another instance that started at the same moment): the
// loser reads the winner's key.
Identity::Loaded create_key_file(const QString& dir, const QString& path) {
    if (QString problem = make_key_dir(dir); !problem.isEmpty()) return {nullptr, problem};
    KeyPtr key = new_ed25519_key();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {nullptr, QStringLiteral("Cannot make a key: %1").arg(openssl_error())};
    // Points into the memory BIO's own buffer: it is not freed here and is valid while bio lives.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);

    // Placed beside the final name because a hard link cannot cross file systems. mkstemp replaces
    // the X's in this array, so temp afterwards holds the real name.
    QByteArray temp = QFile::encodeName(path) + ".new-XXXXXX";
    const int fd = ::mkstemp(temp.data());  // 0600, whatever the umask
    if (fd < 0) return {nullptr, QStringLiteral("Cannot write the key file in %1: %2").arg(dir, system_error(errno))};
    bool written = ::fchmod(fd, 0600) == 0;
    for (long at = 0; written && at < length;) {
        const ssize_t n = ::write(fd, data + at, static_cast<size_t>(length - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        at += n;
    }
    int error = errno;
    // The contents reach the disk before the file gets its final name, so a crash cannot leave
    // that name on a half-written key.
    written = written && ::fsync(fd) == 0;
    if (!written) error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.constData());
        return {nullptr, QStringLiteral("Cannot write the key file in %1: %2").arg(dir, system_error(error))};
    }
    // link fails with EEXIST when the name is taken, where rename would silently replace the file.
    const int linked = ::link(temp.constData(), QFile::encodeName(path).constData());
    // Saved at once, because the unlink below may overwrite errno.
    error = errno;
    ::unlink(temp.constData());
    if (linked != 0) {
        // The key generated here is dropped, and the result has created false since the key on
        // disk came from elsewhere.
        if (error == EEXIST) return read_key_file(path);
        return {nullptr, QStringLiteral("Cannot write the key file %1: %2").arg(path, system_error(error))};
    }
    // The new name is made durable with the directory.
    if (const int dir_fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    std::shared_ptr<const Identity> identity = identity_of(std::move(key));
    if (!identity) return {nullptr, QStringLiteral("Cannot make a key: %1").arg(openssl_error())};
    return {identity, QString(), true};
}

}  // namespace

// Friend-free construction: the constructor is private, so a small derived type opens it
// to make_shared.
namespace {
// Adds no members. The base destructor is not virtual, which works because make_shared destroys
// the object as this type.
struct ConstructibleIdentity : Identity {
    ConstructibleIdentity(EVP_PKEY* key, X509* certificate) : Identity(key, certificate) {}
};
}  // namespace

QByteArray key_hash_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is released with
    // OPENSSL_free below whether or not the digest succeeded.
    const int length = key ? i2d_PUBKEY(key, &der) : -1;
    if (length <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(length), digest, &digest_length, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return {};
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(digest_length));
}

QByteArray ed25519_public_key_of(EVP_PKEY* key) {
    if (!key || !EVP_PKEY_is_a(key, "ED25519")) return {};
    unsigned char raw[32];
    // Goes in as the room available and comes back as the bytes written; anything but 32 is
    // refused.
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) return {};
    return QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(length));
}

namespace {
// Consumes the key: on success the identity owns it together with the certificate, on failure both
// are freed.
std::shared_ptr<const Identity> identity_of(KeyPtr key) {
    if (!key) return nullptr;
    CertPtr cert = self_signed_certificate(key.get());
    if (!cert) return nullptr;
    auto identity = std::make_shared<ConstructibleIdentity>(key.release(), cert.release());
    // The constructor cannot report failure, so an empty derived value is its sign that something
    // went wrong.
    if (identity->public_key().isEmpty() || identity->key_hash().isEmpty()) return nullptr;
    return identity;
}
}  // namespace

// Takes ownership of both pointers; the destructor frees them, which is why copying is deleted.
Identity::Identity(EVP_PKEY* key, X509* certificate)
    : key_(key), certificate_(certificate), public_key_(ed25519_public_key_of(key)), key_hash_(key_hash_of(key)) {}

Identity::~Identity() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
}

QString Identity::default_dir() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/identity");
}

Identity::Loaded Identity::load_or_create(const QString& dir) {
    const QString path = dir + QLatin1Char('/') + QLatin1String(KEY_FILE_NAME);
    struct stat info {};
    // lstat does not follow links, so even a dangling link counts as present and goes to
    // read_key_file, which refuses it, instead of leading to a new key.
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0) return read_key_file(path);
    // ENOENT alone means there is no key yet. Any other error, such as a folder that may not be
    // searched, must not be taken for a first start.
    if (errno != ENOENT)
        return {nullptr, QStringLiteral("Cannot read the key file %1: %2").arg(path, system_error(errno))};
    return create_key_file(dir, path);
}

Identity::Loaded Identity::reset(const QString& dir) {
    const QString path = dir + QLatin1Char('/') + QLatin1String(KEY_FILE_NAME);
    const QByteArray native = QFile::encodeName(path);
    // A missing old file is fine. Moving it away frees the name, without which create_key_file
    // would find it taken and load the old key again.
    if (::rename(native.constData(), (native + ".old").constData()) != 0 && errno != ENOENT)
        return {nullptr, QStringLiteral("Cannot move the old key file %1 aside: %2").arg(path, system_error(errno))};
    return create_key_file(dir, path);
}

std::shared_ptr<const Identity> Identity::generate() { return identity_of(new_ed25519_key()); }
