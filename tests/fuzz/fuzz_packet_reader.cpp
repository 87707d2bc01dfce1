// The packet reader over a real socket: the fuzzer's bytes arrive in pieces whose sizes
// the input itself chooses, and receive_data must either return whole packets or fail
// cleanly with a socket or protocol error.

#include "net/peer_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    PeerSocket reader(Socket::adopt(fds[0]));
    reader.sock->set_timeout(5.0);

    // First byte: size of the pieces the stream is cut into (1 to 256 bytes).
    const size_t piece = size > 0 ? static_cast<size_t>(data[0]) + 1 : 1;
    const uint8_t* stream = size > 0 ? data + 1 : data;
    const size_t stream_size = size > 0 ? size - 1 : 0;
    std::thread writer([&] {
        for (size_t at = 0; at < stream_size; at += piece) {
            const size_t n = std::min(piece, stream_size - at);
            if (::send(fds[1], stream + at, n, MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(fds[1], SHUT_WR);
    });

    size_t consumed = 0;
    for (;;) {
        try {
            const auto [type, payload] = reader.receive_data();
            consumed += PACKET_HEADER_SIZE + static_cast<size_t>(payload.size());
            if (consumed > stream_size) __builtin_trap();  // more bytes out than went in
            (void)type;
        } catch (const ProtocolError&) {
            // invalid type: the payload was consumed, the stream is still in step
        } catch (const SocketError&) {
            break;  // end of the stream
        }
    }
    reader.close();
    writer.join();
    ::close(fds[1]);
    return 0;
}
