// How long a real caller waits at the probe filter: from its NICKNAME's send to the
// ConnectionGate handing it on, while 0, 20 or 60 silent connections (a port scanner's
// leftovers, four per address) are held. Accepting included. Prints plain
// "name value unit" lines.
//
//   build/<dir>/bench/bench_gate_latency [callers per run]

#include "bench/call_bench.h"
#include "net/connection_gate.h"
#include "net/peer_socket.h"
#include "net/server_listener.h"
#include "net/wire_protocol.h"

#include <QApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

int main(int argc, char** argv) {
    call_bench::prepare_process();
    QApplication app(argc, argv);
    call_bench::prepare_application();
    call_bench::keep_stdout_for_figures();
    const int callers = argc > 1 ? std::max(1, atoi(argv[1])) : 30;

    ServerListener server(testing_support::free_tcp_port());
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
    for (const int held : {0, 20, 60}) {
        // Fresh silent connections for every run: the gate drops them after 2 s.
        if (!wait_for([&] { return gate.waiting_count() == 0; }, std::chrono::seconds(10))) return 1;
        std::vector<std::unique_ptr<Socket>> silent;
        for (int i = 0; i < held; ++i) {
            silent.push_back(dial(server.port, "127.0.3." + std::to_string(1 + i / 4)));
            if (!wait_for([&] { return gate.waiting_count() == i + 1; }, std::chrono::seconds(10))) return 1;
        }
        std::vector<double> pass_ms;
        for (int i = 0; i < callers; ++i) {
            auto caller = dial(server.port, "127.0.4.1");
            const int before = passed;
            const auto sent = Clock::now();
            caller->send_all(nickname.constData(), static_cast<size_t>(nickname.size()));
            if (!wait_for([&] { return passed > before; }, std::chrono::seconds(10))) return 1;
            const auto at = Clock::time_point(Clock::duration(passed_at.load()));
            pass_ms.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
        }
        const std::string name = "gate_caller_pass_with_" + std::to_string(held) + "_silent";
        call_bench::print_percentiles(name.c_str(), pass_ms, {50, 99, 100}, "ms");
    }
    server.stop();
    server.wait(3000);
    return 0;
}
