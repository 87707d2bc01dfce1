/*
 * Wraps TCP and UDP sockets of Windows and POSIX systems behind one Socket class, with time-outs,
 * name lookup and errors sorted into kinds. Small functions at the top even out the two systems
 * for the code below. An operation on a Socket pins the handle with a Use, waits by poll where a
 * time-out calls for it, then makes the system call and throws a SocketError if that fails. The
 * mutex guards the handle, the closing flag, the user count and the time-out, but is not held
 * during blocking calls, so another thread can call close() meanwhile.
 */
#include "platform/socket_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
// winsock2.h first: the other two rely on its types.
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <type_traits>
static_assert(std::is_same_v<NativeSocket, SOCKET>, "NativeSocket must be Winsock's SOCKET");
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/sockios.h>
#include <linux/tcp.h>
#endif

namespace {

#ifdef _WIN32
constexpr NativeSocket kInvalid = INVALID_SOCKET;
// The code reported for a Socket that is already closed; each system's own number is used so that
// describe() finds a text for it.
constexpr int kEBADF = WSAENOTSOCK;
int last_code() { return WSAGetLastError(); }
void close_native(NativeSocket h) { ::closesocket(h); }
void shutdown_native(NativeSocket h) { ::shutdown(h, SD_BOTH); }
int poll_native(pollfd* p, int timeout_ms) { return ::WSAPoll(p, 1, timeout_ms); }
int poll_many(pollfd* p, size_t n, int timeout_ms) { return ::WSAPoll(p, static_cast<ULONG>(n), timeout_ms); }
bool interrupted(int) { return false; }
bool would_block(int code) { return code == WSAEWOULDBLOCK; }
bool in_progress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
void set_nonblocking(NativeSocket h, bool on) {
    u_long mode = on ? 1 : 0;
    ::ioctlsocket(h, FIONBIO, &mode);
}
// FormatMessage allocates the buffer itself, hence the LocalFree. The pointer stays null when the
// system has no text for the code, and the number is shown instead. System texts end in a full
// stop and a line break, which are stripped so that the text can stand inside a longer message.
std::string describe(int code) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = text ? text : "socket error " + std::to_string(code);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out;
}
struct WinsockSession {
    WinsockSession() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { WSACleanup(); }
};
// Winsock must be started before its first call. The static is built once, even if several threads
// arrive together, and is cleaned up when the process exits. Whatever may be the first socket call
// (the Socket constructor, lookup, local_host_name) goes through here.
void ensure_started() { static WinsockSession session; }
constexpr int kSendFlags = 0;
#else
constexpr NativeSocket kInvalid = -1;
constexpr int kEBADF = EBADF;
int last_code() { return errno; }
void close_native(NativeSocket h) { ::close(h); }
void shutdown_native(NativeSocket h) { ::shutdown(h, SHUT_RDWR); }
int poll_native(pollfd* p, int timeout_ms) { return ::poll(p, 1, timeout_ms); }
int poll_many(pollfd* p, size_t n, int timeout_ms) { return ::poll(p, static_cast<nfds_t>(n), timeout_ms); }
bool interrupted(int code) { return code == EINTR; }
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool in_progress(int code) { return code == EINPROGRESS; }
// Reads the flags first and changes just the one bit, so that other flags set on the descriptor
// survive.
void set_nonblocking(NativeSocket h, bool on) {
    const int flags = ::fcntl(h, F_GETFL, 0);
    ::fcntl(h, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}
std::string describe(int code) { return std::error_code(code, std::generic_category()).message(); }
void ensure_started() {}
// Without this flag, sending to a connection the peer has closed raises SIGPIPE, whose default
// action ends the process. With it, send() returns an error that becomes a SocketError.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

SocketErrorKind classify(int code) {
#ifdef _WIN32
    switch (code) {
        case WSAECONNRESET: return SocketErrorKind::Reset;
        case WSAECONNABORTED: return SocketErrorKind::Aborted;
        case WSAECONNREFUSED: return SocketErrorKind::Refused;
        case WSAETIMEDOUT:
        case WSAEWOULDBLOCK: return SocketErrorKind::TimedOut;
        default: return SocketErrorKind::Other;
    }
#else
    switch (code) {
        case ECONNRESET: return SocketErrorKind::Reset;
        case ECONNABORTED: return SocketErrorKind::Aborted;
        case ECONNREFUSED: return SocketErrorKind::Refused;
        case ETIMEDOUT: return SocketErrorKind::TimedOut;
        default:
            // Not case labels: on Linux and other systems the two names have the same value, and a
            // switch with a duplicate label does not compile.
            if (code == EAGAIN || code == EWOULDBLOCK) return SocketErrorKind::TimedOut;
            return SocketErrorKind::Other;
    }
#endif
}

// Code 0 marks a limit kept by this code, as opposed to a time-out the system reported, which
// carries the system's own code.
SocketError timed_out() { return SocketError(SocketErrorKind::TimedOut, 0, "timed out"); }
SocketError closed_socket() { return SocketError(SocketErrorKind::Other, kEBADF, describe(kEBADF)); }

int native_family(AddressFamily family) { return family == AddressFamily::IPv6 ? AF_INET6 : AF_INET; }

// An address of either family together with its real length. The storage starts zeroed, so that
// padding a family leaves unused compares equal in lookup(). The pointer from get() is good only
// while this object lives.
struct NativeAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

void check_port(int port) {
    if (port < 0 || port > 65535) {
        throw SocketError(SocketErrorKind::Other, 0, "port must be 0-65535");
    }
}

// On Windows the result of getaddrinfo is itself a Winsock error code. Elsewhere it has its own
// number range and texts, except EAI_SYSTEM, which means that the real cause is in errno; that is
// copied before any other call can overwrite it.
[[noreturn]] void throw_lookup_failure(int rc) {
#ifdef _WIN32
    throw ResolveError(SocketErrorKind::Other, rc, describe(rc));
#else
    if (rc == EAI_SYSTEM) {
        const int code = errno;
        throw ResolveError(classify(code), code, describe(code));
    }
    throw ResolveError(SocketErrorKind::Other, rc, ::gai_strerror(rc));
#endif
}

// Every address host has in `family` (AF_UNSPEC: both), with port filled in, in the
// resolver's order. Literal addresses, with an IPv6 zone, are read without a lookup.
std::vector<NativeAddress> lookup(const std::string& host, int family, int port) {
    ensure_started();
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps the resolver from listing each address once per type. The
    // result serves datagram sockets as well, since only address and port are taken from it.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw_lookup_failure(rc);
    std::vector<NativeAddress> out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        NativeAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = static_cast<socklen_t>(a->ai_addrlen);
        // The resolver may still name an address twice, for example when a hosts file repeats it.
        // Dropping repeats here spares connect_tcp a second wait on the same dead address. The
        // first occurrence keeps its place, so the resolver's preference holds.
        const bool seen = std::any_of(out.begin(), out.end(), [&](const NativeAddress& other) {
            return other.length == address.length && std::memcmp(&other.storage, &address.storage, address.length) == 0;
        });
        if (!seen) out.push_back(address);
    }
    ::freeaddrinfo(found);
    if (out.empty()) throw ResolveError(SocketErrorKind::Other, 0, "no address for " + host);
    return out;
}

NativeAddress socket_address(AddressFamily family, const std::string& host, int port) {
    check_port(port);
    const bool any = host.empty() || host == "0.0.0.0" || host == "::";
    if (family == AddressFamily::IPv4) {
        NativeAddress out;
        auto& addr = reinterpret_cast<sockaddr_in&>(out.storage);
        addr.sin_family = AF_INET;
        // Ports travel in network byte order, so they are swapped here and swapped back by ntohs
        // in to_address().
        addr.sin_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in);
        if (any) {
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
            return out;
        }
        if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return out;
    } else if (any) {
        NativeAddress out;
        auto& addr = reinterpret_cast<sockaddr_in6&>(out.storage);
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_any;
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    return lookup(host, native_family(family), port).front();
}

SocketAddress to_address(const sockaddr* addr) {
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
        // The prefix of an IPv4-mapped IPv6 address: ten zero bytes, then two of 0xff. The last
        // four bytes are the IPv4 address, so a tail of 127, 0, 0, 1 is reported as the IPv4
        // loopback address.
        static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(bytes, mapped_prefix, sizeof mapped_prefix) == 0) {
            // An IPv4 peer of a dual-stack socket: named as IPv4, as everywhere else.
            in_addr v4{};
            std::memcpy(&v4, bytes + 12, 4);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
            return {text, ntohs(in6->sin6_port)};
        }
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        std::string ip = text;
        // A link-local address means nothing without its interface, so the zone is kept in the
        // text, and lookup() can read it back when the text is used to connect. If the interface
        // has no name any more, its number is written.
        if (in6->sin6_scope_id != 0) {
#ifdef _WIN32
            ip += "%" + std::to_string(in6->sin6_scope_id);
#else
            char name[IF_NAMESIZE] = {};
            ip += "%";
            ip += ::if_indextoname(in6->sin6_scope_id, name) ? std::string(name) : std::to_string(in6->sin6_scope_id);
#endif
        }
        return {ip, ntohs(in6->sin6_port)};
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return {text, ntohs(in4->sin_port)};
}

}  // namespace

// The names are those of Python's built-in exceptions. The return after the switch covers a value
// outside the enumeration.
const char* socket_error_kind_name(SocketErrorKind kind) {
    switch (kind) {
        case SocketErrorKind::PeerClosed: return "ConnectionError";
        case SocketErrorKind::Reset: return "ConnectionResetError";
        case SocketErrorKind::Aborted: return "ConnectionAbortedError";
        case SocketErrorKind::Refused: return "ConnectionRefusedError";
        case SocketErrorKind::TimedOut: return "TimeoutError";
        case SocketErrorKind::Other: return "OSError";
    }
    return "OSError";
}

SocketError::SocketError(SocketErrorKind kind, int code, const std::string& description)
    : std::runtime_error(description), kind_(kind), code_(code) {}

SocketError SocketError::from_code(int code) { return SocketError(classify(code), code, describe(code)); }

// Must be called straight after the failed call, because any later system call may overwrite the
// thread's error code.
SocketError SocketError::last() { return from_code(last_code()); }

bool SocketError::ends_connection() const {
    // A send on a connected TCP socket fails with one of these only once the system has
    // given the connection up; an unreachable host or network is the reason TCP kept
    // from its failed retransmissions.
#ifdef _WIN32
    switch (code_) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAETIMEDOUT:
        case WSAENETRESET:
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAEHOSTDOWN:
        case WSAENETDOWN: return true;
        default: return false;
    }
#else
    switch (code_) {
        case ECONNRESET:
        case ECONNABORTED:
        case ETIMEDOUT:
        case ENETRESET:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN: return true;
        default: return false;
    }
#endif
}

SocketError SocketError::closed() { return closed_socket(); }

// --- Socket -----------------------------------------------------------------------

Socket::Socket(Type type, AddressFamily family) : handle_(kInvalid), family_(family) {
    ensure_started();
    handle_ = ::socket(native_family(family), type == Type::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (handle_ == kInvalid) throw SocketError::last();
}

Socket::Socket(NativeSocket handle, AddressFamily family) : handle_(handle), family_(family) {}

// Takes ownership of a handle opened elsewhere: from here on the Socket closes it. The family is
// asked of the system because bind and connect build their addresses by it; if the system does not
// answer, IPv4 is assumed.
std::unique_ptr<Socket> Socket::adopt(NativeSocket handle) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    const bool v6 =
        ::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET6;
    return std::unique_ptr<Socket>(new Socket(handle, v6 ? AddressFamily::IPv6 : AddressFamily::IPv4));
}

// Lets an IPv6 socket take IPv4 peers as well. It has to come before bind(), since systems refuse
// the change on a bound socket.
void Socket::set_dual_stack() { set_option(IPPROTO_IPV6, IPV6_V6ONLY, 0); }

Socket::~Socket() {
    // Nobody can be inside a call any more: the owner is going away.
    std::lock_guard guard(mutex_);
    if (handle_ != kInvalid) {
        if (!closing_) shutdown_native(handle_);
        close_native(handle_);
        handle_ = kInvalid;
    }
}

// Registers the caller as a user of the handle. Once close() has begun no new user gets in, and
// the constructor throws before counting, so a failed Use leaves nothing to undo.
Socket::Use::Use(const Socket& s) : s_(s) {
    std::lock_guard guard(s_.mutex_);
    if (s_.closing_ || s_.handle_ == kInvalid) throw closed_socket();
    ++s_.users_;
    handle_ = s_.handle_;
}

Socket::Use::~Use() {
    std::lock_guard guard(s_.mutex_);
    // The last user out releases the handle that close() could not. With one thread inside recv,
    // users_ is 1 when close() arrives: it marks and shuts down the socket but leaves the handle,
    // and this destructor brings the count to 0 and closes it. Closing earlier could let the
    // system give the same number to a new socket while recv still uses it.
    if (--s_.users_ == 0 && s_.closing_ && s_.handle_ != kInvalid) {
        close_native(s_.handle_);
        s_.handle_ = kInvalid;
    }
}

bool Socket::is_open() const {
    std::lock_guard guard(mutex_);
    return !closing_ && handle_ != kInvalid;
}

// Each operation reads the limit once as it begins, so a change applies to later calls and not to
// one already waiting. An empty value means no limit.
void Socket::set_timeout(std::optional<double> seconds) {
    std::lock_guard guard(mutex_);
    timeout_ = seconds;
}

std::optional<double> Socket::timeout() const {
    std::lock_guard guard(mutex_);
    return timeout_;
}

void Socket::set_option(int level, int name, int value) { set_option_raw(level, name, &value, sizeof value); }

void Socket::set_option_raw(int level, int name, const void* value, size_t size) {
    Use use(*this);
    if (::setsockopt(use.handle(), level, name, static_cast<const char*>(value), static_cast<socklen_t>(size)) != 0) {
        throw SocketError::last();
    }
}

#ifdef _WIN32
void Socket::set_keepalive_vals(unsigned long on, unsigned long time_ms, unsigned long interval_ms) {
    Use use(*this);
    tcp_keepalive values{on, time_ms, interval_ms};
    DWORD returned = 0;
    if (::WSAIoctl(use.handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) !=
        0) {
        throw SocketError::last();
    }
}
#endif

// Returns true when the next call on the handle will have something to report, and false when the
// time is up. Without a limit it returns true at once and leaves the waiting to the blocking call
// that follows. An error or hang-up also counts as ready, and that next call brings it out. A
// limit of 0 polls once without waiting.
bool Socket::wait_ready(NativeSocket h, bool for_write, std::optional<double> seconds) const {
    if (!seconds) return true;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::microseconds(static_cast<long long>(*seconds * 1e6));
    for (;;) {
        // Worked out anew on each round, so that signals interrupting the poll cannot stretch the
        // wait beyond the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        pollfd p{};
        p.fd = h;
        p.events = for_write ? POLLOUT : POLLIN;
        const int rc = poll_native(&p, left > 0 ? static_cast<int>(left) : 0);
        if (rc > 0) return true;
        if (rc == 0) return false;
        const int code = last_code();
        if (!interrupted(code)) throw SocketError::from_code(code);
    }
}

// Waits until at least one socket is readable, sets its flag in `ready` and returns how many flags
// are set, 0 when the time is up. Sockets already closed count as ready, so that the caller turns
// to them and meets the error. Without a limit it waits as long as it takes, except that an empty
// list returns 0 at once.
size_t Socket::wait_readable(const std::vector<Socket*>& sockets, std::vector<bool>& ready,
                             std::optional<double> seconds) {
    ready.assign(sockets.size(), false);
    // Each handle stays pinned for the wait, so that a close() from another thread
    // defers its release and poll never sees a handle that was handed out again.
    std::vector<std::unique_ptr<Use>> pins(sockets.size());
    std::vector<pollfd> fds;
    std::vector<size_t> polled;  // index in `sockets` of each entry of fds
    size_t closed = 0;
    for (size_t i = 0; i < sockets.size(); ++i) {
        try {
            pins[i] = std::make_unique<Use>(*sockets[i]);
        } catch (const SocketError&) {
            ready[i] = true;
            ++closed;
            continue;
        }
        pollfd p{};
        p.fd = pins[i]->handle();
        p.events = POLLIN;
        fds.push_back(p);
        // Closed sockets get no entry in fds, so the two indexes drift apart. With the second of
        // three sockets closed, polled holds 0 and 2, and an event on fds[1] belongs to
        // sockets[2].
        polled.push_back(i);
    }
    if (closed > 0) seconds = 0.0;  // report the closed ones now

    using clock = std::chrono::steady_clock;
    const auto deadline = seconds ? clock::now() + std::chrono::microseconds(static_cast<long long>(*seconds * 1e6))
                                  : clock::time_point::max();
    for (;;) {
        int timeout_ms = -1;
        // In microseconds, 300 left gives (300 + 999) / 1000 = 1 ms, 1000 gives 1 and 1001 gives
        // 2.
        if (seconds) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
            // Rounded up: a wait of 0 ms for a deadline still ahead would spin.
            timeout_ms = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
        }
        if (fds.empty()) {
            if (closed > 0 || timeout_ms == 0) return closed;
            // Nothing to watch: just let the time pass.
            if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return 0;
        }
        const int rc = poll_many(fds.data(), fds.size(), timeout_ms);
        if (rc >= 0) {
            size_t count = closed;
            for (size_t k = 0; k < fds.size(); ++k) {
                // Any event counts, not just POLLIN: poll also reports errors and hang-ups nobody
                // asked for, and the caller learns of them by reading.
                if (fds[k].revents != 0) {
                    ready[polled[k]] = true;
                    ++count;
                }
            }
            return count;
        }
        const int code = last_code();
        if (!interrupted(code)) throw SocketError::from_code(code);
    }
}

// Looks without waiting and without consuming data. A Socket closed on this side, or a poll that
// fails, counts as closed; no event at all counts as open.
bool Socket::far_end_closed() const {
    std::unique_ptr<Use> use;
    try {
        use = std::make_unique<Use>(*this);
    } catch (const SocketError&) {
        return true;
    }
    pollfd p{};
    p.fd = use->handle();
#ifdef POLLRDHUP
    // POLLRDHUP reports the peer's end of sending even while received bytes wait unread, so a true
    // result here does not mean that nothing is left to read.
    p.events = POLLIN | POLLRDHUP;
#else
    p.events = POLLIN;
#endif
    int rc;
    do {
        rc = poll_native(&p, 0);
    } while (rc < 0 && interrupted(last_code()));
    if (rc < 0) return true;
    if (rc == 0) return false;
#ifdef POLLRDHUP
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    // Readable: bytes, the end, or a failure. Only an end with nothing before it shows.
    char byte;
    const auto got = ::recv(use->handle(), &byte, 1, MSG_PEEK);
    // Zero bytes is the orderly end of the stream. One byte means that data is waiting, and
    // MSG_PEEK leaves it there for the next recv().
    if (got >= 0) return got == 0;
    const int code = last_code();
    return !interrupted(code) && !would_block(code);
#endif
}

// The name is looked up before the handle is pinned, and the time-out covers the connection
// attempt alone, not the lookup. With a limit the handle is made non-blocking just for the
// attempt, and every way out makes it blocking again, as the other methods expect it.
void Socket::connect(const std::string& host, int port) {
    const NativeAddress target = socket_address(family_, host, port);
    const sockaddr* addr = target.get();
    const socklen_t addr_len = target.length;
    Use use(*this);
    const auto limit = timeout();
    const NativeSocket h = use.handle();
    if (!limit) {
        if (::connect(h, addr, addr_len) != 0) throw SocketError::last();
        return;
    }
    set_nonblocking(h, true);
    int rc = ::connect(h, addr, addr_len);
    if (rc != 0) {
        const int code = last_code();
        if (!in_progress(code)) {
            set_nonblocking(h, false);
            throw SocketError::from_code(code);
        }
        bool ready = false;
        try {
            // A connection attempt under way reports itself as writable once it has been decided,
            // whether it succeeded or failed.
            ready = wait_ready(h, true, limit);
        } catch (...) {
            set_nonblocking(h, false);
            throw;
        }
        set_nonblocking(h, false);
        if (!ready) throw timed_out();
        // Being writable does not tell success from failure; SO_ERROR does. A refused connection
        // ends up here as ready with ECONNREFUSED, and is thrown as Refused.
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(h, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
        if (error != 0) throw SocketError::from_code(error);
        return;
    }
    set_nonblocking(h, false);
}

// Port 0 lets the system choose a free port, which local_address() then tells.
void Socket::bind(const std::string& host, int port) {
    const NativeAddress addr = socket_address(family_, host, port);
    Use use(*this);
    if (::bind(use.handle(), addr.get(), addr.length) != 0) throw SocketError::last();
}

void Socket::listen(int backlog) {
    Use use(*this);
    if (::listen(use.handle(), backlog) != 0) throw SocketError::last();
}

// The time-out bounds the wait for a peer and is not handed on to the new Socket, which does take
// the listener's family. `remote` may be null when the caller does not need the address.
std::unique_ptr<Socket> Socket::accept(SocketAddress* remote) {
    Use use(*this);
    if (!wait_ready(use.handle(), false, timeout())) throw timed_out();
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const NativeSocket h = ::accept(use.handle(), reinterpret_cast<sockaddr*>(&addr), &len);
    if (h == kInvalid) throw SocketError::last();
    if (remote) *remote = to_address(reinterpret_cast<const sockaddr*>(&addr));
    return std::unique_ptr<Socket>(new Socket(h, family_));
}

// Returns only when every byte has been handed to the system, which does not mean that the peer
// has them. If it throws, an unknown part from the front may already have gone out, so the same
// data cannot simply be sent again on this connection.
void Socket::send_all(const char* data, size_t size) {
    Use use(*this);
    const auto limit = timeout();
    using clock = std::chrono::steady_clock;
    // The time-out bounds the whole send, not each piece of it.
    const auto deadline = limit ? clock::now() + std::chrono::microseconds(static_cast<long long>(*limit * 1e6))
                                : clock::time_point::max();
#ifdef _WIN32
    const int flags = kSendFlags;
#else
    // With a time-out, a send must never block: poll can report room for fewer bytes
    // than one send hands over, and a blocking send would then wait past the limit.
    const int flags = kSendFlags | (limit ? MSG_DONTWAIT : 0);
#endif
    size_t sent = 0;
    while (sent < size) {
        if (limit) {
            // Each wait gets only what is left: with a limit of 5 s and 3 s spent, the next one
            // may last 2 s.
            const double left = std::chrono::duration<double>(deadline - clock::now()).count();
            if (left <= 0 || !wait_ready(use.handle(), true, left)) throw timed_out();
        }
        const auto n =
            ::send(use.handle(), data + sent, static_cast<int>(std::min<size_t>(size - sent, 1 << 30)), flags);
        if (n < 0) {
            const int code = last_code();
            if (interrupted(code)) continue;
            if (limit && would_block(code)) continue;  // no room yet: wait again, within the deadline
            throw SocketError::from_code(code);
        }
        sent += static_cast<size_t>(n);
    }
}

// Shared by recv and peek. Returns as soon as some bytes are there, which may be fewer than
// max_size, so a caller needing a fixed amount has to loop. On TCP, 0 for a non-empty buffer means
// that the peer has finished sending; it is returned and not thrown.
size_t Socket::receive(char* buffer, size_t max_size, int flags) {
    Use use(*this);
    const auto limit = timeout();
    for (;;) {
        if (!wait_ready(use.handle(), false, limit)) throw timed_out();
        const auto n = ::recv(use.handle(), buffer, static_cast<int>(max_size), flags);
        if (n >= 0) return static_cast<size_t>(n);
        const int code = last_code();
        if (!interrupted(code)) throw SocketError::from_code(code);
    }
}

size_t Socket::recv(char* buffer, size_t max_size) { return receive(buffer, max_size, 0); }

size_t Socket::peek(char* buffer, size_t max_size) { return receive(buffer, max_size, MSG_PEEK); }

SocketAddress Socket::local_address() const {
    Use use(*this);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(use.handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw SocketError::last();
    return to_address(reinterpret_cast<const sockaddr*>(&addr));
}

// Throws when the socket is not connected, as the system then knows no peer.
SocketAddress Socket::remote_address() const {
    Use use(*this);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(use.handle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw SocketError::last();
    return to_address(reinterpret_cast<const sockaddr*>(&addr));
}

// A snapshot of the connection's state for measuring, on Linux only. A closed Socket or one
// without a send queue to ask about gives no value. If only TCP_INFO fails, the result still
// carries queued_bytes.
std::optional<TcpLinkInfo> Socket::link_info() const {
#ifdef __linux__
    std::unique_ptr<Use> use;
    try {
        use = std::make_unique<Use>(*this);
    } catch (const SocketError&) {
        return std::nullopt;
    }
    TcpLinkInfo out;
    int queued = 0;
    if (::ioctl(use->handle(), SIOCOUTQ, &queued) != 0) return std::nullopt;
    // On TCP this counts bytes sent but not yet acknowledged as well as those still waiting;
    // unsent_bytes below is just the waiting part.
    out.queued_bytes = queued;
    // Older kernels fill a shorter structure: a field counts only when the length the
    // kernel wrote covers it.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(use->handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
        const auto covers = [len](size_t end) { return static_cast<size_t>(len) >= end; };
        // These two fields belong to the structure's oldest part and need no length check. The
        // later ones do: a kernel that writes 104 bytes does not reach bytes_acked, which ends at
        // byte 128, so that keeps its default.
        out.rtt_us = info.tcpi_rtt;
        out.mss_bytes = info.tcpi_snd_mss;
        if (covers(offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)) {
            out.bytes_acked = static_cast<int64_t>(info.tcpi_bytes_acked);
        }
        if (covers(offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)) {
            out.bytes_received = static_cast<int64_t>(info.tcpi_bytes_received);
        }
        if (covers(offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)) {
            out.unsent_bytes = info.tcpi_notsent_bytes;
        }
        if (covers(offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt)) out.min_rtt_us = info.tcpi_min_rtt;
        if (covers(offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate)) {
            out.delivery_rate = static_cast<int64_t>(info.tcpi_delivery_rate);
            // A bit in the structure's first bytes, meaningful where the rate is given.
            out.delivery_app_limited = info.tcpi_delivery_rate_app_limited != 0;
        }
    }
    return out;
#else
    return std::nullopt;
#endif
}

// Ends traffic both ways but keeps the handle open, so a thread blocked in a call can wake and
// leave. The Socket still counts as open, and close() or the destructor releases the handle later.
void Socket::shutdown() {
    std::lock_guard guard(mutex_);
    if (closing_ || handle_ == kInvalid) return;
    shutdown_native(handle_);
}

// May be called from any thread and more than once; later calls do nothing. The shutdown comes
// first to wake threads blocked on the handle. With no user inside, the handle is released here,
// otherwise by the last Use.
void Socket::close() {
    std::lock_guard guard(mutex_);
    if (closing_ || handle_ == kInvalid) return;
    closing_ = true;
    shutdown_native(handle_);
    if (users_ == 0) {
        close_native(handle_);
        handle_ = kInvalid;
    }
}

std::vector<std::string> resolve_ipv4(const std::string& host) {
    std::vector<std::string> out;
    for (const NativeAddress& address : lookup(host, AF_INET, 0)) out.push_back(to_address(address.get()).ip);
    return out;
}

// Keeps the resolver's order, which connect_tcp follows, and pairs each address with its family so
// that a fitting socket can be made for it.
std::vector<ResolvedAddress> resolve_host(const std::string& host) {
    std::vector<ResolvedAddress> out;
    for (const NativeAddress& address : lookup(host, AF_UNSPEC, 0)) {
        const AddressFamily family = address.storage.ss_family == AF_INET6 ? AddressFamily::IPv6 : AddressFamily::IPv4;
        out.push_back({family, to_address(address.get()).ip});
    }
    return out;
}

std::unique_ptr<Socket> connect_tcp(const std::string& host, int port, std::optional<double> timeout) {
    // Checked before the lookup, so that a bad port fails at once without asking the resolver.
    check_port(port);
    return connect_tcp(resolve_host(host), port, timeout);
}

// Tries the addresses in turn and returns the first connection made. The time-out applies to each
// attempt: three silent addresses at 5 s each can take 15 s.
std::unique_ptr<Socket> connect_tcp(const std::vector<ResolvedAddress>& addresses, int port,
                                    std::optional<double> timeout) {
    check_port(port);
    if (addresses.empty()) throw ResolveError(SocketErrorKind::Other, 0, "no address");
    std::optional<SocketError> failure;
    for (const ResolvedAddress& address : addresses) {
        try {
            // A new socket for each attempt, since the next address may be of the other family; a
            // failed one is closed as it leaves the block.
            auto socket = std::make_unique<Socket>(Socket::Type::Tcp, address.family);
            socket->set_timeout(timeout);
            socket->connect(address.ip, port);
            return socket;
        } catch (const SocketError& e) {
            failure = e;
        }
    }
    // The last address's failure is the one reported. It is always set here, because the list was
    // not empty and each attempt either returned or stored its error.
    throw *failure;
}

std::string local_host_name() {
    ensure_started();
    char name[256] = {};
    // One byte less than the buffer is offered, so the final zero stays in place even if the
    // system cuts a long name without ending it.
    if (::gethostname(name, sizeof name - 1) != 0) throw SocketError::last();
    return name;
}
