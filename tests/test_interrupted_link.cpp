// A call between two windows whose link stops carrying anything and then carries again:
// both ends go through a relay of the test's own that passes the bytes on, until it is
// told to stop reading them. Nothing is closed and nothing is refused, as with Wi-Fi that
// drops out: each window must say within moments that the connection is interrupted,
// stop showing figures that went stale, and return to "Call active" by itself once bytes
// flow again.

#include "devices/hardware_manager.h"
#include "net/link_watch.h"
#include "tests/call_fixture.h"
#include "tests/support/synthetic_camera.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace call_fixture;
using testing_support::ConsoleLog;
using testing_support::wait_until;

namespace {

const QString SYNTHETIC_ENTRY = QStringLiteral("Camera 0 [0]");
const QRegularExpression DELAY_FIGURE(QStringLiteral("^Audio delay: \\d+ ms$"));

// Passes one connection on to 127.0.0.1:`target_port`, both ways, while forwarding() is
// on; paused, it reads nothing, so that its small receive buffers fill and each window's
// data stays unacknowledged, as behind a path that went dead. Plain POSIX on threads of
// its own.
class PausingRelay {
public:
    explicit PausingRelay(int target_port) : target_port_(target_port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        small_buffers(listen_fd_);  // inherited by the accepted connection
        sockaddr_in addr = loopback(0);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        accept_thread_ = std::thread([this] { serve(); });
    }
    ~PausingRelay() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        for (int fd : {a_fd_.load(), b_fd_.load()}) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        accept_thread_.join();
        for (std::thread& t : pumps_) t.join();
        for (int fd : {listen_fd_, a_fd_.load(), b_fd_.load()}) {
            if (fd >= 0) ::close(fd);
        }
    }
    int port() const { return port_; }
    void set_forwarding(bool on) { forwarding_ = on; }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }
    // Loopback's own buffers hold megabytes: seconds of a call before anything waits.
    static void small_buffers(int fd) {
        const int bytes = 16 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    void serve() {
        const int a = ::accept(listen_fd_, nullptr, nullptr);
        if (a < 0) return;
        a_fd_ = a;
        const int b = ::socket(AF_INET, SOCK_STREAM, 0);
        small_buffers(b);
        b_fd_ = b;
        sockaddr_in target = loopback(target_port_);
        if (::connect(b, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::shutdown(a, SHUT_RDWR);
            return;
        }
        pumps_.emplace_back([this, a, b] { pump(a, b); });
        pumps_.emplace_back([this, a, b] { pump(b, a); });
    }
    void pump(int from, int to) {
        std::vector<char> buffer(64 * 1024);
        while (!stop_) {
            if (!forwarding_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(to, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) return;
                sent += m;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> a_fd_{-1}, b_fd_{-1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> forwarding_{true};
    std::thread accept_thread_;
    std::vector<std::thread> pumps_;
};

struct Side {
    const char* name;
    Vostrel* window;
    QString peer_addr;  // as this window names its peer
};

QString interrupted_text(const Vostrel& w) {
    return QStringLiteral("⚠️  Connection interrupted — waiting for %1…").arg(w.peer_nickname());
}

bool figures_flowing(const Vostrel& w) {
    const Call* call = w.calls().current();
    return call && call->figures().received_frames > 10 && !w.ui().connection_label->text().isEmpty() &&
           w.ui().connection_label->text() != QStringLiteral("—");
}

}  // namespace

// The link stops both ways in the middle of a call, for longer than the interruption
// takes to be told, and then carries again; both windows say so and come back by themselves.
TEST(InterruptedLink, BothWindowsSayTheLinkIsInterruptedAndComeBackByThemselves) {
    SyntheticCameraInstall camera;
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    for (Vostrel* w : {a.get(), b.get()}) testing_support::use_devices(*w, SYNTHETIC_ENTRY, NO_MICROPHONE, NO_SPEAKER);
    PausingRelay relay(b->listening_port());

    a->ui().peer_ip_input->setText(QStringLiteral("127.0.0.1"));
    a->ui().peer_port_input->setText(QString::number(relay.port()));
    QTest::mouseClick(a->ui().connect_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 30000));
    const std::vector<Side> sides{
        {"caller", a.get(), QStringLiteral("127.0.0.1:%1").arg(relay.port())},
        {"callee", b.get(), b->calls().shown_peer()},
    };
    for (const Side& s : sides) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(wait_until([&] { return figures_flowing(*s.window); }, 20000));
        // The peer's pictures come steadily, so that its silence counts as well as our stall.
        ASSERT_TRUE(wait_until([&] { return s.window->calls().link_watch().peer_steady(); }, 20000));
        EXPECT_EQ(s.window->ui().status_label->text(), QStringLiteral("Status: ✅  Call active — %1").arg(s.peer_addr));
        EXPECT_FALSE(s.window->ui().link_label->isVisible());
        EXPECT_FALSE(s.window->calls().link_interrupted());
    }

    relay.set_forwarding(false);
    for (const Side& s : sides) {
        SCOPED_TRACE(s.name);
        const Vostrel& w = *s.window;
        EXPECT_TRUE(wait_until([&] { return w.calls().link_interrupted(); }, 10000));
        EXPECT_EQ(w.ui().status_label->text(), QStringLiteral("Status: %1").arg(interrupted_text(w)));
        EXPECT_TRUE(w.ui().link_label->isVisible());
        EXPECT_EQ(w.ui().link_label->text(), interrupted_text(w));
    }
    // The once-a-second figures come round while the link is down: they show no stale value.
    QSignalSpy sampled(&a->calls(), &CallController::figures_sampled);
    ASSERT_TRUE(wait_until([&] { return sampled.count() >= 2; }, 10000));
    for (const Side& s : sides) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.window->ui().audio_delay_label->text(), QStringLiteral("Audio delay: —"));
        EXPECT_EQ(s.window->ui().connection_label->text(), QStringLiteral("—"));
        EXPECT_TRUE(in_call(*s.window));
    }

    relay.set_forwarding(true);
    for (const Side& s : sides) {
        SCOPED_TRACE(s.name);
        const Vostrel& w = *s.window;
        EXPECT_TRUE(wait_until([&] { return !w.calls().link_interrupted(); }, 20000));
        EXPECT_EQ(w.ui().status_label->text(), QStringLiteral("Status: ✅  Call active — %1").arg(s.peer_addr));
        EXPECT_FALSE(w.ui().link_label->isVisible());
        EXPECT_TRUE(wait_until([&] { return figures_flowing(w); }, 10000))
            << w.ui().connection_label->text().toStdString();
        // The delay is a figure again, not the "—" of the outage.
        EXPECT_TRUE(wait_until([&] { return DELAY_FIGURE.match(w.ui().audio_delay_label->text()).hasMatch(); }, 10000))
            << w.ui().audio_delay_label->text().toStdString();
        EXPECT_TRUE(in_call(w));
    }
    QTest::mouseClick(a->ui().disconnect_button, Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return !in_call(*b); }, 20000));
}

// A peer that stops its camera (and has no microphone) sends nothing at all, while the
// link carries on: that silence is the peer's choice, not a cut, and neither window says
// otherwise, however long it lasts.
TEST(InterruptedLink, APeerThatFallsSilentByChoiceIsNoInterruption) {
    SyntheticCameraInstall camera;
    ConsoleLog log;
    auto a = open_window(log, false);
    auto b = open_window(log, true);
    for (Vostrel* w : {a.get(), b.get()}) testing_support::use_devices(*w, SYNTHETIC_ENTRY, NO_MICROPHONE, NO_SPEAKER);
    dial(*a, *b);
    ASSERT_TRUE(wait_until([&] { return in_call(*a) && in_call(*b); }, 30000));
    ASSERT_TRUE(wait_until([&] { return figures_flowing(*a) && figures_flowing(*b); }, 20000));
    QSignalSpy a_link(&a->calls(), &CallController::link_changed);
    QSignalSpy b_link(&b->calls(), &CallController::link_changed);

    // A's watch has seen B's pictures come steadily: B's silence would count, were it not
    // for A's own pictures being acknowledged throughout.
    ASSERT_TRUE(wait_until([&] { return a->calls().link_watch().peer_steady(); }, 20000));
    QTest::mouseClick(b->ui().cam_toggle, Qt::LeftButton);  // Stop Video
    // Once B's last picture is in, nothing more comes from it: nothing new across a whole
    // second of figures.
    QSignalSpy sampled(&a->calls(), &CallController::figures_sampled);
    long long received = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            if (sampled.isEmpty()) return false;
            sampled.clear();
            const long long now = a->calls().current()->link_activity().received_bytes;
            return std::exchange(received, now) == now;
        },
        15000));
    sampled.clear();
    ASSERT_TRUE(wait_until([&] { return sampled.count() >= 4; }, 20000));
    EXPECT_EQ(a->calls().current()->link_activity().received_bytes, received) << "B was not silent";
    EXPECT_EQ(a_link.count(), 0);
    EXPECT_EQ(b_link.count(), 0);
    for (const Vostrel* w : {a.get(), b.get()}) {
        EXPECT_FALSE(w->calls().link_interrupted());
        EXPECT_FALSE(w->ui().link_label->isVisible());
        EXPECT_TRUE(w->ui().status_label->text().startsWith(QStringLiteral("Status: ✅  Call active — ")))
            << w->ui().status_label->text().toStdString();
    }
}
