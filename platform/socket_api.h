#pragma once

// A thin layer over the system's IPv4 and IPv6 sockets (POSIX here, Winsock on Windows).
// Every failure is a SocketError that carries a kind and the system's description.
// close() may be called from one thread while another is blocked in the same socket:
// the blocked call is woken (shutdown), and no thread ever acts on a released handle.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
// Winsock's SOCKET (a UINT_PTR), named without <winsock2.h>: every file that includes this
// one would otherwise take in the Windows headers and their macros. socket_api.cpp checks
// that the two are the same type.
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

enum class SocketErrorKind {
    PeerClosed,  // a receive returned no bytes
    Reset,
    Aborted,
    Refused,
    TimedOut,
    Other,
};

// The name the user sees for a kind ("ConnectionError", "TimeoutError", …).
const char* socket_error_kind_name(SocketErrorKind kind);

class SocketError : public std::runtime_error {
public:
    SocketError(SocketErrorKind kind, int code, const std::string& description);

    SocketErrorKind kind() const { return kind_; }
    int code() const { return code_; }
    // True when the system reported the connection itself as dead (reset, aborted, timed
    // out or unreachable), as opposed to a call that merely gave up or a closed handle.
    bool ends_connection() const;

    // Classifies a system error number (errno / WSAGetLastError).
    static SocketError from_code(int code);
    // The error of the last failed socket call on this thread.
    static SocketError last();
    // The error of any call on a socket that has been closed.
    static SocketError closed();

    // True when a host name could not be resolved (a ResolveError, also once copied as a
    // SocketError): the user is told the name was not found, not that a connection failed.
    bool name_not_found() const { return name_not_found_; }

protected:
    bool name_not_found_ = false;

private:
    SocketErrorKind kind_;
    int code_;
};

class ResolveError : public SocketError {
public:
    ResolveError(SocketErrorKind kind, int code, const std::string& description)
        : SocketError(kind, code, description) {
        name_not_found_ = true;
    }
};

enum class AddressFamily { IPv4, IPv6 };

// An IPv4 address in dotted form; an IPv6 one in its canonical text, with "%zone" for a
// link-local address. An IPv4 peer seen through a dual-stack socket is given as IPv4.
struct SocketAddress {
    std::string ip;
    uint16_t port = 0;
};

// A connected TCP socket's sending side as the kernel sees it. The program keeps the
// kernel's share of the outgoing data small and does its own queueing, in priority
// order, in front of it; these are the figures that lets it do so.
struct TcpLinkInfo {
    // Bytes handed to the kernel and not yet acknowledged by the peer (SIOCOUTQ):
    // in flight on the path plus not yet sent.
    int64_t queued_bytes = 0;
    // Of those, bytes not yet sent at all (tcpi_notsent_bytes); -1 where unknown.
    int64_t unsent_bytes = -1;
    // Totals since the connection began; -1 where unknown.
    int64_t bytes_acked = -1;
    int64_t bytes_received = -1;
    // Smoothed round-trip time and the lowest seen, in microseconds; 0 where unknown.
    int64_t rtt_us = 0;
    int64_t min_rtt_us = 0;
    // The largest segment the connection sends (tcpi_snd_mss); 0 where unknown.
    int64_t mss_bytes = 0;
    // The kernel's latest delivery-rate sample in bytes per second (tcpi_delivery_rate,
    // Linux 4.9 and later); 0 where unknown. While app_limited, the sender had too little
    // to send to fill the path, so the figure says at least this much, not at most: the
    // kernel then keeps the highest such sample since the last one that was not.
    int64_t delivery_rate = 0;
    bool delivery_app_limited = false;
};

class Socket {
public:
    enum class Type { Tcp, Udp };

    // Creates a new socket of that family. Throws SocketError.
    explicit Socket(Type type = Type::Tcp, AddressFamily family = AddressFamily::IPv4);
    // Takes over an open handle (an accepted connection, or a test's socketpair end).
    static std::unique_ptr<Socket> adopt(NativeSocket handle);
    ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool is_open() const;

    // nullopt: blocking without limit. Applies to connect, accept, receives and sends.
    void set_timeout(std::optional<double> seconds);
    std::optional<double> timeout() const;

    void set_option(int level, int name, int value);
    void set_option_raw(int level, int name, const void* value, size_t size);
#ifdef _WIN32
    // The keep-alive control SIO_KEEPALIVE_VALS (on/off, idle time and interval in ms).
    void set_keepalive_vals(unsigned long on, unsigned long time_ms, unsigned long interval_ms);
#endif

    AddressFamily family() const { return family_; }

    // Connects to host, an address of the socket's family or a host name resolved within
    // it (a ResolveError when it has none). A port outside 0 to 65535 fails with kind Other.
    void connect(const std::string& host, int port);
    // "" or the family's any-address ("0.0.0.0", "::") binds to every address.
    void bind(const std::string& host, int port);
    // An IPv6 socket that also takes IPv4 connections (IPV6_V6ONLY off), whatever the
    // system's default. Before bind.
    void set_dual_stack();
    void listen(int backlog);
    // Waits at most the time-out; TimedOut when nothing arrived.
    std::unique_ptr<Socket> accept(SocketAddress* remote = nullptr);

    // Sends every byte (repeating partial sends).
    void send_all(const char* data, size_t size);
    // Returns what one receive gave: 0 means the peer closed its side.
    size_t recv(char* buffer, size_t max_size);
    // Like recv, but leaves the bytes in the socket.
    size_t peek(char* buffer, size_t max_size);

    // Waits until at least one of `sockets` is readable (data, the end of the stream or a
    // failure to report) or `seconds` pass (nullopt: no limit). ready[i] tells which; a
    // socket that has been closed counts as ready, since the next call on it fails at
    // once. Returns how many are ready, 0 after the time passed. One system call for all
    // of them, so that a thread can watch many connections at once.
    static size_t wait_readable(const std::vector<Socket*>& sockets, std::vector<bool>& ready,
                                std::optional<double> seconds);

    // Without waiting: true once the far end has finished sending (its FIN has come) or
    // the connection has failed or been closed here, even while bytes it sent before wait
    // unread in front of the end. On Linux the kernel says so itself (POLLRDHUP); where it
    // cannot, the end is seen only when nothing is left unread before it.
    bool far_end_closed() const;

    SocketAddress local_address() const;
    SocketAddress remote_address() const;

    // What the system knows of a connected TCP socket's sending side (see TcpLinkInfo);
    // nullopt where the system offers no such figures or the socket is closed.
    std::optional<TcpLinkInfo> link_info() const;

    // Shuts the connection down in both directions but keeps the handle: a send or
    // receive blocked on it in another thread fails or sees the end of the stream.
    // Failures are ignored; after close() it does nothing.
    void shutdown();

    // Shuts the connection down in both directions and releases the handle, once no
    // other thread is inside a call on it. Failures are ignored; a second call does nothing.
    void close();

private:
    explicit Socket(NativeSocket handle, AddressFamily family);

    // Pins the handle for the duration of one call, so that close() defers the release.
    class Use {
    public:
        explicit Use(const Socket& s);
        ~Use();
        NativeSocket handle() const { return handle_; }

    private:
        const Socket& s_;
        NativeSocket handle_;
    };

    // Waits until the handle is readable (or writable); false on time-out.
    bool wait_ready(NativeSocket h, bool for_write, std::optional<double> seconds) const;
    size_t receive(char* buffer, size_t max_size, int flags);

    mutable std::mutex mutex_;
    mutable NativeSocket handle_;
    mutable int users_ = 0;
    bool closing_ = false;
    std::optional<double> timeout_;
    AddressFamily family_ = AddressFamily::IPv4;
};

// Resolves a host name or dotted address to IPv4 address texts, in the resolver's order.
// Throws ResolveError.
std::vector<std::string> resolve_ipv4(const std::string& host);

struct ResolvedAddress {
    AddressFamily family = AddressFamily::IPv4;
    std::string ip;  // as in SocketAddress
};
// Resolves host (an IPv4 or IPv6 address, or a name) to addresses of both families, in
// the resolver's order (which follows the system's preference), each once. Throws
// ResolveError.
std::vector<ResolvedAddress> resolve_host(const std::string& host);

// Opens a TCP connection to host:port, trying each address host resolves to in turn,
// each within `timeout` (nullopt: no limit). Throws ResolveError when the name has no
// address, otherwise the failure of the last address tried.
std::unique_ptr<Socket> connect_tcp(const std::string& host, int port, std::optional<double> timeout);
// The same over addresses already resolved (at least one), in the order given.
std::unique_ptr<Socket> connect_tcp(const std::vector<ResolvedAddress>& addresses, int port,
                                    std::optional<double> timeout);

// The machine's own host name.
std::string local_host_name();
