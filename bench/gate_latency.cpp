// How long a real caller waits at the probe filter: from its NICKNAME's send to the
// ConnectionGate handing it on. Accepting included. Two situations:
//  - 0, 20 or 60 silent connections (a port scanner's leftovers, four per address) held
//    while the callers come one after another;
//  - probes (connect, then close at once) arriving from another loopback address at
//    0, 10, 100 and 1,000 per second from a paced sender thread, while the callers come
//    about every 100 ms over a few seconds, so that they meet the probes at random
//    moments. The sender may fall short of the rate it aims at on a small machine: the
//    rate it reached is printed beside the figures, with the probes the listener took.
// Prints plain "name value unit" lines. All traffic stays on loopback.
//
//   build/<dir>/bench/bench_gate_latency [callers per run]

#include "bench/call_bench.h"
#include "net/connection_gate.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/wire_protocol.h"

#include <QApplication>
#include <QThread>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The probes' address; the callers of the probe runs come from another one, so that the
// gate's per-address limit never counts a caller with the probes.
const std::string PROBE_ADDRESS = "127.0.0.9";
const std::string PROBED_CALLER_ADDRESS = "127.0.0.3";

std::unique_ptr<Socket> dial(int port, const std::string& from) {
    auto s = std::make_unique<Socket>();
    s->bind(from, 0);
    s->set_timeout(5.0);
    s->connect("127.0.0.1", port);
    return s;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        QThread::usleep(200);
    }
    return true;
}

// Connects and closes at once, `per_second` times a second on its own thread, until
// stopped. It keeps to an absolute schedule, but a sender that has fallen far behind
// (the machine is busy) starts again from now rather than bursting to catch up: what it
// reached is then simply lower, and reported as such.
class ProbeSender {
public:
    ProbeSender(int port, int per_second) : port_(port), per_second_(per_second) {
        if (per_second_ > 0) thread_ = std::thread([this] { run(); });
    }
    ~ProbeSender() { stop(); }

    void stop() {
        if (stopped_.exchange(true)) return;
        if (thread_.joinable()) thread_.join();
    }

    // After stop().
    int sent() const { return sent_; }
    int failed() const { return failed_; }
    // Over the span from the first probe to the last, so that the few seconds of a run
    // carry no edge error of up to one probe.
    double achieved_per_second() const {
        if (sent_ < 2) return 0.0;
        return (sent_ - 1) / std::chrono::duration<double>(last_ - first_).count();
    }

private:
    void run() {
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second_));
        constexpr auto GIVE_UP_CATCHING_UP = std::chrono::milliseconds(50);
        auto next = Clock::now();
        while (!stopped_) {
            std::this_thread::sleep_until(next);
            try {
                Socket probe;
#ifdef IP_BIND_ADDRESS_NO_PORT
                // Every probe leaves a TIME_WAIT behind (it closes first). A port chosen
                // at bind() ignores the destination and may not be one in TIME_WAIT, so
                // a minute of probes could use up the ephemeral range; chosen at
                // connect() it may reuse them on loopback.
                probe.set_option(IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1);
#endif
                probe.bind(PROBE_ADDRESS, 0);
                probe.set_timeout(1.0);
                probe.connect("127.0.0.1", port_);
                probe.close();
                last_ = Clock::now();
                if (sent_++ == 0) first_ = last_;
            } catch (const SocketError& e) {
                if (failed_++ == 0) std::fprintf(stderr, "a probe failed: %s\n", e.what());
            }
            next += period;
            if (Clock::now() - next > GIVE_UP_CATCHING_UP) next = Clock::now();
        }
    }

    const int port_;
    const int per_second_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> sent_{0};
    std::atomic<int> failed_{0};
    // Written by the sender thread, read after it has been joined.
    Clock::time_point first_;
    Clock::time_point last_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();
    call_bench::keep_stdout_for_figures();
    const int callers = argc > 1 ? std::max(1, atoi(argv[1])) : 30;

    ServerListener server(testing_support::free_tcp_port());
    // Counts the probes the listener accepted (the sender's count says only that its
    // connect returned). Connected before the gate so that the socket is still open when
    // its address is read, on the accept thread.
    std::atomic<int> probes_accepted{0};
    QObject::connect(
        &server, &ServerListener::new_connection, &server,
        [&](const std::shared_ptr<PeerSocket>& peer) {
            try {
                if (peer->sock->remote_address().ip == PROBE_ADDRESS) ++probes_accepted;
            } catch (const SocketError&) {
            }
        },
        Qt::DirectConnection);
    ConnectionGate gate;
    gate.watch(&server);
    std::atomic<int> passed{0};
    std::atomic<Clock::rep> passed_at{0};
    QObject context;
    QObject::connect(
        &gate, &ConnectionGate::caller_ready, &context,
        [&](std::shared_ptr<PeerSocket>, const QString&, const std::optional<QByteArray>&) {
            passed_at = Clock::now().time_since_epoch().count();
            ++passed;
        },
        Qt::DirectConnection);
    gate.start();
    server.start();
    if (!wait_for([&] { return server.is_listening(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the listener did not open its port\n");
        return 1;
    }

    const QByteArray nickname = encode_packet(DataPacketType::NICKNAME, "Bench");
    // One caller: connects, sends its NICKNAME and waits for the gate to hand it on.
    // Returns the milliseconds from the send to the hand-over, or a negative value when
    // the gate never handed it on.
    const auto time_one_caller = [&](const std::string& from) {
        auto caller = dial(server.port, from);
        const int before = passed;
        const auto sent = Clock::now();
        caller->send_all(nickname.constData(), static_cast<size_t>(nickname.size()));
        if (!wait_for([&] { return passed > before; }, std::chrono::seconds(10))) return -1.0;
        const auto at = Clock::time_point(Clock::duration(passed_at.load()));
        return std::chrono::duration<double, std::milli>(at - sent).count();
    };
    const auto gate_empty = [&] {
        return wait_for([&] { return gate.waiting_count() == 0; }, std::chrono::seconds(10));
    };

    for (const int held : {0, 20, 60}) {
        // Fresh silent connections for every run: the gate drops them after 2 s.
        if (!gate_empty()) return 1;
        std::vector<std::unique_ptr<Socket>> silent;
        for (int i = 0; i < held; ++i) {
            silent.push_back(dial(server.port, "127.0.3." + std::to_string(1 + i / 4)));
            if (!wait_for([&] { return gate.waiting_count() == i + 1; }, std::chrono::seconds(10))) return 1;
        }
        std::vector<double> pass_ms;
        for (int i = 0; i < callers; ++i) {
            const double ms = time_one_caller("127.0.4.1");
            if (ms < 0) return 1;
            pass_ms.push_back(ms);
        }
        const std::string name = "gate_caller_pass_with_" + std::to_string(held) + "_silent";
        call_bench::print_percentiles(name.c_str(), pass_ms, {50, 99, 100}, "ms");
    }

    // The callers' spacing is drawn at random (fixed seed: runs stay comparable) so that
    // they do not keep one phase against the probes' schedule.
    std::mt19937 spacing_rng(20261216);
    std::uniform_int_distribution<int> spacing_ms(50, 150);
    for (const int rate : {0, 10, 100, 1000}) {
        if (!gate_empty()) return 1;
        const int accepted_before = probes_accepted;
        ProbeSender probes(server.port, rate);
        // Let the sender settle into its pace before the first caller.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> pass_ms;
        for (int i = 0; i < callers; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(spacing_ms(spacing_rng)));
            const double ms = time_one_caller(PROBED_CALLER_ADDRESS);
            if (ms < 0) {
                std::fprintf(stderr, "a caller was not handed on with %d probes/s\n", rate);
                return 1;
            }
            pass_ms.push_back(ms);
        }
        probes.stop();
        const std::string name = "gate_caller_pass_with_" + std::to_string(rate) + "_probes_per_s";
        call_bench::print_percentiles(name.c_str(), pass_ms, {50, 100}, "ms");
        const std::string at = "_at_" + std::to_string(rate) + "_per_s";
        call_bench::print(("gate_probes_achieved" + at).c_str(), probes.achieved_per_second(), "probes/s");
        call_bench::print(("gate_probes_sent" + at).c_str(), probes.sent(), "probes");
        call_bench::print(("gate_probes_accepted" + at).c_str(), probes_accepted - accepted_before, "probes");
        call_bench::print(("gate_probes_failed" + at).c_str(), probes.failed(), "probes");
    }
    server.request_stop();
    server.wait(3000);
    return 0;
}
