// A bare caller in a process of its own, for killing mid-call:
//   raw_peer_child PORT NAME read|keep
// Connects to 127.0.0.1:PORT, sends NAME as its NICKNAME packet and waits for the
// window's first bytes (its nickname). "read" consumes that packet and everything the
// window sends after it (the announcement of its media formats), "keep" leaves it all
// in the socket. Then prints "ready" and sleeps (or reads) until it is killed.
// Plain POSIX on purpose: nothing of the program runs in this process.

#include "tests/raw_peer_wire.h"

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
    if (!raw_peer::send_nickname(fd, name)) return 1;

    if (read_reply) {
        if (!raw_peer::read_one_packet(fd)) return 1;
    } else {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (read_reply) {
        // Nothing is left unread when the process dies: the window then sees the close
        // as the end of the stream, not as a reset.
        char buffer[4096];
        while (recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    for (;;) pause();
}
