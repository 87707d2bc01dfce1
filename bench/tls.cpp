// What encryption costs a call, on loopback: the handshake's time, the delay a packet's
// records add (a ping-pong of packets of the sizes a call sends, encrypted against
// plaintext, in one run), the bytes each packet gains, and the CPU that sealing and
// opening a call's traffic takes. Prints figures; asserts nothing.
//
//   build/<dir>/bench/bench_tls [round trips per size (2000)]

#include "bench/call_bench.h"
#include "net/peer_socket.h"
#include "net/tls_session.h"
#include "trust/identity.h"

#include <time.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using call_bench::print;
using call_bench::print_percentiles;
using Clock = std::chrono::steady_clock;

namespace {

std::pair<std::shared_ptr<PeerSocket>, std::shared_ptr<PeerSocket>> loopback_pair() {
    Socket listener;
    listener.bind("127.0.0.1", 0);
    listener.listen(1);
    auto client = std::make_unique<Socket>();
    client->connect("127.0.0.1", listener.local_address().port);
    auto server = listener.accept();
    return {std::make_shared<PeerSocket>(std::move(client)), std::make_shared<PeerSocket>(std::move(server))};
}

const std::shared_ptr<const Identity>& key_a() {
    static const auto key = Identity::generate();
    return key;
}
const std::shared_ptr<const Identity>& key_b() {
    static const auto key = Identity::generate();
    return key;
}

// Both handshakes over a fresh loopback connection; the time until both are done, in ms.
double encrypt(PeerSocket& a, PeerSocket& b) {
    auto client = TlsSession::create(TlsSession::Role::Client, key_a(), nullptr);
    auto server = TlsSession::create(TlsSession::Role::Server, key_b(), nullptr);
    QByteArray server_plain;
    QByteArray client_plain;
    const auto start = Clock::now();
    auto server_side =
        std::async(std::launch::async, [&] { return run_tls_handshake(*b.sock, *server, 4.0, server_plain); });
    const bool client_ok = !run_tls_handshake(*a.sock, *client, 4.0, client_plain);
    const bool server_ok = !server_side.get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!client_ok || !server_ok) return -1;
    a.start_tls(std::move(client), client_plain);
    b.start_tls(std::move(server), server_plain);
    return ms;
}

// Round trips of one packet size: a sends, b echoes, a receives; microseconds each.
std::vector<double> round_trips(PeerSocket& a, PeerSocket& b, qsizetype size, int rounds) {
    const QByteArray payload(size, 'p');
    std::thread echo([&] {
        for (int i = 0; i < rounds; ++i) {
            auto [type, data] = b.receive_data();
            b.send_data(data, type);
        }
    });
    std::vector<double> us;
    us.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        a.send_data(payload, DataPacketType::MEDIA);
        (void)a.receive_data();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    echo.join();
    return us;
}

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seals and opens `seconds` of a call's traffic in one direction as fast as it goes; the
// share of one core that doing it in real time takes.
double call_traffic_core_share(TlsSession& from, TlsSession& to, const std::vector<std::pair<qsizetype, double>>& mix,
                               double seconds) {
    const double start = thread_cpu_s();
    QByteArray records;
    QByteArray plain;
    for (const auto& [size, per_second] : mix) {
        const QByteArray packet = encode_packet(DataPacketType::MEDIA, QByteArray(size, 'm'));
        for (int i = 0; i < static_cast<int>(per_second * seconds); ++i) {
            records.clear();
            plain.clear();
            from.seal(packet, records);
            to.open(records, plain);
        }
    }
    return (thread_cpu_s() - start) / seconds * 100.0;
}

// Two sessions with their handshake done in memory.
struct MemoryPair {
    std::unique_ptr<TlsSession> client = TlsSession::create(TlsSession::Role::Client, key_a(), nullptr);
    std::unique_ptr<TlsSession> server = TlsSession::create(TlsSession::Role::Server, key_b(), nullptr);
    bool shake() {
        QByteArray to_server;
        QByteArray to_client;
        client->handshake({}, to_server);
        for (int i = 0; i < 4 && !(client->handshake_done() && server->handshake_done()); ++i) {
            to_client.clear();
            server->handshake(to_server, to_client);
            to_server.clear();
            client->handshake(to_client, to_server);
        }
        return client->handshake_done() && server->handshake_done();
    }
};

}  // namespace

int main(int argc, char** argv) {
    call_bench::keep_stdout_for_figures();
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;

    std::vector<double> handshakes;
    for (int i = 0; i < 100; ++i) {
        auto [a, b] = loopback_pair();
        handshakes.push_back(encrypt(*a, *b));
    }
    print_percentiles("tls_handshake_loopback", handshakes, {50, 95}, "ms");

    MemoryPair memory;
    if (!memory.shake()) return 1;
    // An Opus frame, a VP8 picture, a JPEG picture.
    for (const qsizetype size : {qsizetype(80), qsizetype(4000), qsizetype(30000)}) {
        auto [pa, pb] = loopback_pair();
        auto [ea, eb] = loopback_pair();
        if (encrypt(*ea, *eb) < 0) return 1;
        // Interleaved in slices so that both see the same machine.
        std::vector<double> plain_us;
        std::vector<double> tls_us;
        for (int slice = 0; slice < 10; ++slice) {
            const auto p = round_trips(*pa, *pb, size, rounds / 10);
            const auto e = round_trips(*ea, *eb, size, rounds / 10);
            plain_us.insert(plain_us.end(), p.begin(), p.end());
            tls_us.insert(tls_us.end(), e.begin(), e.end());
        }
        const std::string name = "packet_" + std::to_string(size) + "_bytes";
        const double plain_median = call_bench::percentile(plain_us, 50);
        const double tls_median = call_bench::percentile(tls_us, 50);
        print((name + "_round_trip_plaintext_median").c_str(), plain_median, "us");
        print((name + "_round_trip_encrypted_median").c_str(), tls_median, "us");
        // Each round trip crosses twice: once each way.
        print((name + "_added_delay_one_way_median").c_str(), (tls_median - plain_median) / 2.0, "us");

        QByteArray records;
        const QByteArray packet = encode_packet(DataPacketType::MEDIA, QByteArray(size, 'm'));
        if (!memory.client->seal(packet, records)) return 1;
        QByteArray opened;
        memory.server->open(records, opened);
        print((name + "_overhead").c_str(), static_cast<double>(records.size() - packet.size()), "bytes");
    }

    // A compressed call's traffic each way: 50 Opus frames, 15 VP8 pictures of 3 KB and a
    // few control packets a second; and the original format's: 16.7 float blocks of 3.8 KB
    // and 15 JPEG pictures of 25 KB.
    {
        const double compressed =
            call_traffic_core_share(*memory.client, *memory.server, {{80, 50}, {3000, 15}, {40, 5}}, 60);
        const double original =
            call_traffic_core_share(*memory.client, *memory.server, {{3845, 16.7}, {25000, 15}}, 60);
        // Each side seals what it sends and opens what it receives: one direction's seal
        // and open together is what one instance spends on a call that goes both ways.
        print("tls_cpu_share_compressed_call", compressed, "%");
        print("tls_cpu_share_original_format_call", original, "%");
    }
    return 0;
}
