#pragma once

// What the bare peers in processes of their own (raw_peer_child, vanishing_peer_child)
// need of the wire: whole sends and receives on a plain POSIX socket, the NICKNAME packet
// and the reading of one whole packet. Plain POSIX on purpose: nothing of the program
// runs in those processes, so that they stand for another machine's instance.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace raw_peer {

inline bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool recv_exactly(int fd, char* out, size_t size) {
    while (size > 0) {
        const ssize_t n = recv(fd, out, size, 0);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Type 3 and the name's length, big-endian, then the name.
inline bool send_nickname(int fd, const std::string& name) {
    std::string packet(5, '\0');
    packet[0] = 3;  // NICKNAME
    const auto n = static_cast<uint32_t>(name.size());
    packet[1] = static_cast<char>(n >> 24);
    packet[2] = static_cast<char>(n >> 16);
    packet[3] = static_cast<char>(n >> 8);
    packet[4] = static_cast<char>(n);
    packet += name;
    return send_all(fd, packet.data(), packet.size());
}

// Reads one whole packet, whatever its type, and drops it.
inline bool read_one_packet(int fd) {
    char header[5];
    if (!recv_exactly(fd, header, sizeof header)) return false;
    const uint32_t length = (uint32_t{static_cast<unsigned char>(header[1])} << 24) |
                            (uint32_t{static_cast<unsigned char>(header[2])} << 16) |
                            (uint32_t{static_cast<unsigned char>(header[3])} << 8) |
                            uint32_t{static_cast<unsigned char>(header[4])};
    std::string payload(length, '\0');
    return length == 0 || recv_exactly(fd, payload.data(), length);
}

}  // namespace raw_peer
