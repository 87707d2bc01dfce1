// The far end of a call whose machine is going to vanish; it runs in a network namespace
// of its own, reached over a veth link that the test takes down:
//   vanishing_peer_child dial HOST PORT NAME     calls the window at HOST:PORT
//   vanishing_peer_child answer HOST PORT NAME   listens on HOST:PORT for the window's call
// Prints "waiting" and reads one line from stdin before it touches the network (the
// test wires the link up meanwhile); "answer" then prints "listening" once it listens.
// It sends NAME as its NICKNAME packet, prints "ready" once the window's first packet
// (its nickname) has arrived whole, and from then on reads and drops whatever comes,
// like a peer that keeps up with the stream, until the connection ends.
// Plain POSIX on purpose: nothing of the program runs in this process.

#include "tests/raw_peer_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::strcmp(argv[1], "dial") != 0 && std::strcmp(argv[1], "answer") != 0)) {
        std::fprintf(stderr, "usage: vanishing_peer_child dial|answer HOST PORT NAME\n");
        return 2;
    }
    const bool dial = std::strcmp(argv[1], "dial") == 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", argv[2]);
        return 2;
    }
    const std::string name = argv[4];

    say("waiting");
    std::string go;
    if (!std::getline(std::cin, go)) return 1;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    if (dial) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            return 1;
        }
    } else {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
            std::perror("listen");
            return 1;
        }
        say("listening");
        const int call = accept(fd, nullptr, nullptr);
        if (call < 0) {
            std::perror("accept");
            return 1;
        }
        close(fd);
        fd = call;
    }

    if (!raw_peer::send_nickname(fd, name)) return 1;

    if (!raw_peer::read_one_packet(fd)) return 1;
    say("ready");

    static char sink[1 << 16];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    return 0;
}
