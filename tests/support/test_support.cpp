#include "tests/support/test_support.h"

#include "media/media_payload.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace testing_support {

namespace {

// The kernel's range for ports it picks itself: for bind to port 0 and for every outgoing
// connection of every process on the machine.
std::pair<int, int> ephemeral_port_range() {
    std::pair<int, int> range{32768, 60999};
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int low = 0;
        int high = 0;
        if (std::fscanf(f, "%d %d", &low, &high) == 2 && low > 0 && low <= high) range = {low, high};
        std::fclose(f);
    }
    return range;
}

// Free for every use a test makes of it: the window's dual-stack listener, and a test's
// own socket bound without SO_REUSEADDR, which a connection of an earlier test lingering
// in TIME_WAIT on the port would refuse. So the check binds both families at once and
// without SO_REUSEADDR: no socket of either family holds the port in any state.
bool can_listen_on(int port) {
    std::unique_ptr<Socket> probe;
    try {
        probe = std::make_unique<Socket>(Socket::Type::Tcp, AddressFamily::IPv6);
        probe->set_dual_stack();
    } catch (const std::exception&) {
        probe.reset();  // no IPv6 here: IPv4 is all there is to check
    }
    try {
        if (probe) {
            probe->bind("::", port);
        } else {
            Socket v4;
            v4.bind("0.0.0.0", port);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int free_tcp_port() {
    // A port the kernel hands out itself is free only until some test's next outgoing
    // connection is given it as its local port, and a window then fails to listen on it.
    // Ports below the kernel's own range are never given out that way; a random one, checked
    // here, is only taken if another test process happens to choose the same one at once.
    static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    const int below = ephemeral_port_range().first;
    const int low = std::max(1024, below - 12000);
    if (below - low >= 1000) {
        std::uniform_int_distribution<int> pick(low, below - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = pick(random);
            if (can_listen_on(port)) return port;
        }
    }
    Socket probe;
    probe.bind("127.0.0.1", 0);
    return probe.local_address().port;
}

std::pair<std::unique_ptr<Socket>, std::unique_ptr<Socket>> connected_pair() {
    Socket listener;
    listener.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
    listener.bind("127.0.0.1", 0);
    listener.listen(1);
    listener.set_timeout(5.0);
    auto client = std::make_unique<Socket>();
    client->set_timeout(5.0);
    client->connect("127.0.0.1", listener.local_address().port);
    client->set_timeout(std::nullopt);
    auto accepted = listener.accept();
    accepted->set_timeout(std::nullopt);
    return {std::move(client), std::move(accepted)};
}

ResettingPeer::ResettingPeer() {
    listener_.bind("127.0.0.1", 0);
    listener_.listen(1);
    listener_.set_timeout(5.0);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listener_.local_address().port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw SocketError::last();
}

ResettingPeer::~ResettingPeer() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Socket> ResettingPeer::accepted() { return listener_.accept(); }

void ResettingPeer::reset() {
    linger hard_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard_close, sizeof hard_close);
    ::close(fd_);
    fd_ = -1;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) { return QTest::qWaitFor(pred, timeout_ms); }

ConsoleLog::ConsoleLog()
    : capture_([this](const QString& line) {
          std::lock_guard guard(mutex_);
          lines_.append(line);
      }) {}

QStringList ConsoleLog::lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
}

bool ConsoleLog::contains(const QString& line) const { return count(line) > 0; }

int ConsoleLog::count(const QString& line) const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(lines_.count(line));
}

bool ConsoleLog::has_prefix(const QString& prefix) const {
    std::lock_guard guard(mutex_);
    for (const QString& l : lines_) {
        if (l.startsWith(prefix)) return true;
    }
    return false;
}

int ConsoleLog::count_prefix(const QString& prefix) const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const QString& l) { return l.startsWith(prefix); }));
}

QString test_home() { return QDir::homePath(); }

StderrCapture::StderrCapture() {
    file_.open();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_.handle(), STDERR_FILENO);
}

StderrCapture::~StderrCapture() { restore(); }

QString StderrCapture::text() {
    restore();
    QFile f(file_.fileName());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

void StderrCapture::restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
}

bool closed_by_far_end(Socket& s, int timeout_ms) {
    s.set_timeout(0.05);
    return wait_until(
        [&] {
            char buffer[4096];
            try {
                for (;;) {
                    if (s.recv(buffer, sizeof buffer) == 0) return true;
                }
            } catch (const SocketError& e) {
                return e.kind() != SocketErrorKind::TimedOut;
            }
        },
        timeout_ms);
}

std::vector<MediaChunk> media_chunks(const QByteArray& payload) {
    std::vector<MediaChunk> out;
    walk_media_payload(payload, [&](char tag, QByteArrayView data) { out.push_back({tag, data.toByteArray()}); });
    return out;
}

}  // namespace testing_support
