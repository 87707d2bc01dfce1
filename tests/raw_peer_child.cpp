// A bare caller in a process of its own, for killing mid-call:
//   raw_peer_child PORT NAME read|keep
// Connects to 127.0.0.1:PORT, sends NAME as its NICKNAME packet and waits for the
// window's first bytes (its nickname). "read" consumes that packet, "keep" leaves it
// in the socket. Then prints "ready" and sleeps until it is killed.
// Plain POSIX on purpose: nothing of the program runs in this process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool recv_exactly(int fd, char* out, size_t size) {
    while (size > 0) {
        const ssize_t n = recv(fd, out, size, 0);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: raw_peer_child PORT NAME read|keep\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string name = argv[2];
    const bool read_reply = std::strcmp(argv[3], "read") == 0;

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    std::string packet(5, '\0');
    packet[0] = 3;  // NICKNAME
    const auto n = static_cast<uint32_t>(name.size());
    packet[1] = static_cast<char>(n >> 24);
    packet[2] = static_cast<char>(n >> 16);
    packet[3] = static_cast<char>(n >> 8);
    packet[4] = static_cast<char>(n);
    packet += name;
    if (!send_all(fd, packet.data(), packet.size())) return 1;

    if (read_reply) {
        char header[5];
        if (!recv_exactly(fd, header, sizeof header)) return 1;
        const uint32_t length = (uint32_t{static_cast<unsigned char>(header[1])} << 24) |
                                (uint32_t{static_cast<unsigned char>(header[2])} << 16) |
                                (uint32_t{static_cast<unsigned char>(header[3])} << 8) |
                                uint32_t{static_cast<unsigned char>(header[4])};
        std::string payload(length, '\0');
        if (length > 0 && !recv_exactly(fd, payload.data(), length)) return 1;
    } else {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
