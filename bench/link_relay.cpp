// The far side of the shaped link of bench_slow_link: runs in a network namespace of its
// own and passes each call through, so that both directions of a call between two
// windows of one process cross a shaped veth link once each:
//   link_relay LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT
// Prints "waiting" and reads one line from stdin before it touches the network (the
// benchmark wires the links up meanwhile), then "listening". Each connection accepted is
// joined to a new connection to TARGET; bytes are passed on as they come, either way,
// until one side ends. Plain POSIX: nothing of the program runs in this process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

sockaddr_in address(const char* ip, const char* port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", ip);
        std::exit(2);
    }
    return addr;
}

void pass_on(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t m = send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
            if (m <= 0) {
                shutdown(from, SHUT_RDWR);
                return;
            }
            sent += m;
        }
    }
    shutdown(to, SHUT_WR);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: link_relay LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT\n");
        return 2;
    }
    const sockaddr_in listen_addr = address(argv[1], argv[2]);
    const sockaddr_in target = address(argv[3], argv[4]);
    std::printf("waiting\n");
    std::fflush(stdout);
    std::string go;
    if (!std::getline(std::cin, go)) return 1;

    const int server = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(server, reinterpret_cast<const sockaddr*>(&listen_addr), sizeof listen_addr) != 0 ||
        listen(server, 8) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        const int caller = accept(server, nullptr, nullptr);
        if (caller < 0) continue;
        std::thread([caller, target] {
            const int callee = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(callee, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
                std::perror("connect");
                close(caller);
                close(callee);
                return;
            }
            const int yes = 1;
            setsockopt(caller, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            setsockopt(callee, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            std::thread back(pass_on, callee, caller);
            pass_on(caller, callee);
            back.join();
            close(caller);
            close(callee);
        }).detach();
    }
}
