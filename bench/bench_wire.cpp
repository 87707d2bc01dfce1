// Wire throughput: PeerSocket::receive_data reading 64 KiB MEDIA packets over loopback,
// against a plain recv loop on the same kind of socket, in one run. Also send_data with
// two senders (a media thread and a chat thread) sharing one PeerSocket.
//
// Each measurement is repeated five times; the medians are printed as plain
// "name value unit" lines, with the ratio of the two receive loops.
//
//   build/<dir>/bench/bench_wire [--benchmark_min_time=2]

#include "bench/call_bench.h"
#include "net/peer_socket.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr qsizetype kPayload = 64 * 1024;

// Sets up both ends on one thread: the kernel completes the connection from the listen backlog, so
// connect returns before accept is called. Port 0 lets the system pick a free port, read back from
// the listener. The client end comes first in the pair.
std::pair<std::unique_ptr<Socket>, std::unique_ptr<Socket>> loopback_pair() {
    Socket listener;
    listener.bind("127.0.0.1", 0);
    listener.listen(1);
    auto client = std::make_unique<Socket>();
    client->connect("127.0.0.1", listener.local_address().port);
    auto server = listener.accept();
    for (Socket* s : {client.get(), server.get()}) {
        s->set_option(SOL_SOCKET, SO_SNDBUF, 8 * 1024 * 1024);
        s->set_option(SOL_SOCKET, SO_RCVBUF, 8 * 1024 * 1024);
    }
    return {std::move(client), std::move(server)};
}

// A sender thread that writes ready-made packets as fast as the receiver takes them.
struct Flood {
    std::atomic<bool> stop{false};
    std::thread thread;
    // The thread keeps a reference to the socket, so `out` must outlive the Flood; the benchmarks
    // declare the Flood after the pair for that. The packet is encoded once, here, to keep that
    // work out of the send loop.
    explicit Flood(Socket& out) {
        const QByteArray packet = encode_packet(DataPacketType::MEDIA, QByteArray(kPayload, 'm'));
        thread = std::thread([this, &out, packet] {
            try {
                while (!stop) out.send_all(packet.constData(), static_cast<size_t>(packet.size()));
            } catch (const SocketError&) {
            }
        });
    }
    // The flag is looked at only between packets. A send blocked on full buffers does not see it,
    // so the benchmarks close the sockets first; otherwise join could wait without end.
    ~Flood() {
        stop = true;
        thread.join();
    }
};

void BM_ReceiveData(benchmark::State& state) {
    auto [client, server] = loopback_pair();
    PeerSocket reader(std::move(server));
    Flood flood(*client);
    for (auto _ : state) {
        auto packet = reader.receive_data();
        benchmark::DoNotOptimize(packet);
    }
    state.SetBytesProcessed(state.iterations() * (kPayload + PACKET_HEADER_SIZE));
    reader.close();
    client->close();
}
// Wall time, because the timed thread also waits for the sender, and its CPU time would leave
// those waits out.
BENCHMARK(BM_ReceiveData)->UseRealTime()->Repetitions(5);

void BM_RawRecvLoop(benchmark::State& state) {
    auto [client, server] = loopback_pair();
    Flood flood(*client);
    std::vector<char> buffer(65536);
    const qsizetype packet_size = kPayload + PACKET_HEADER_SIZE;
    for (auto _ : state) {
        qsizetype got = 0;
        // A packet is 64 KiB plus its header, more than the buffer holds, so it takes at least two
        // reads. Asking for no more than the rest of the packet keeps a read out of the next one.
        while (got < packet_size) {
            got += static_cast<qsizetype>(
                server->recv(buffer.data(), static_cast<size_t>(std::min<qsizetype>(65536, packet_size - got))));
        }
    }
    state.SetBytesProcessed(state.iterations() * packet_size);
    server->close();
    client->close();
}
BENCHMARK(BM_RawRecvLoop)->UseRealTime()->Repetitions(5);

// One media thread sending 16 KiB MEDIA packets while the benchmark thread sends chat
// lines through the same PeerSocket; the receiver checks that no packet is mixed.
void BM_SendDataUnderContention(benchmark::State& state) {
    auto [client, server] = loopback_pair();
    auto sender = std::make_shared<PeerSocket>(std::move(client));
    PeerSocket receiver(std::move(server));
    std::atomic<bool> stop{false};
    std::atomic<long> mixed{0};
    // Without a reader the socket buffers would fill and block both senders. The loop has no exit
    // of its own: it ends when receive_data throws, once the sockets are closed below.
    std::thread drain([&] {
        try {
            for (;;) {
                auto [type, payload] = receiver.receive_data();
                if (type == DataPacketType::MEDIA && payload.count('m') != payload.size()) ++mixed;
                if (type == DataPacketType::CHAT && !payload.startsWith("chat")) ++mixed;
            }
        } catch (const std::exception&) {
        }
    });
    std::thread media([&] {
        const QByteArray frame(16 * 1024, 'm');
        while (!stop) sender->send_data(frame, DataPacketType::MEDIA);
    });
    for (auto _ : state) sender->send_data("chat line", DataPacketType::CHAT);
    // The media thread is joined while the connection is still open and drained, so it can finish
    // its last send. Only then are the ends closed, which releases the drain thread for its join.
    stop = true;
    media.join();
    sender->close();
    receiver.close();
    drain.join();
    state.counters["mixed_packets"] = static_cast<double>(mixed.load());
}
BENCHMARK(BM_SendDataUnderContention)->UseRealTime()->Repetitions(5);

// Keeps every repetition's figures, by benchmark name.
class Collect : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as the mean as runs of
            // their own; median() needs the single repetitions.
            if (run.run_type != Run::RT_Iteration) continue;
            // The reported name carries the settings, as in "BM_ReceiveData/repeats:5/real_time";
            // main looks figures up by the part before the slash.
            const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find('/'));
            auto& f = figures[name];
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end()) f.bytes_per_second.push_back(bytes->second.value);
            const auto mixed = run.counters.find("mixed_packets");
            // Summed rather than kept for a median, so that one mixed packet in one repetition
            // still shows.
            if (mixed != run.counters.end()) f.mixed += mixed->second.value;
            f.ns_per_iteration.push_back(run.GetAdjustedRealTime());
        }
    }
    struct Figures {
        std::vector<double> bytes_per_second;
        std::vector<double> ns_per_iteration;
        double mixed = 0;
    };
    std::map<std::string, Figures> figures;
};

// Sorts its own copy. Five values give the one at index 2; an even count gives the upper of the
// middle two.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    call_bench::keep_stdout_for_figures();
    benchmark::Initialize(&argc, argv);
    Collect collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    // A benchmark filtered out on the command line leaves an empty entry here and prints as 0; the
    // ratio below is guarded against dividing by that.
    const double receive = median(collect.figures["BM_ReceiveData"].bytes_per_second);
    const double raw = median(collect.figures["BM_RawRecvLoop"].bytes_per_second);
    const auto& contended = collect.figures["BM_SendDataUnderContention"];
    constexpr double MiB = 1024.0 * 1024.0;
    call_bench::print("wire_receive_data_throughput", receive / MiB, "MiB/s");
    call_bench::print("wire_raw_recv_throughput", raw / MiB, "MiB/s");
    call_bench::print("wire_receive_data_to_raw_ratio", raw > 0 ? receive / raw : 0.0, "ratio");
    call_bench::print("wire_chat_send_under_media_contention", median(contended.ns_per_iteration) / 1000.0, "us");
    call_bench::print("wire_mixed_packets", contended.mixed, "packets");
    benchmark::Shutdown();
    return 0;
}
