// vpcd's wire protocol: each message is a 2-byte big-endian length and that many bytes. One
// byte is a control (power off, power on, reset, ATR request); anything longer is an APDU,
// answered with its response in the same framing.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sim.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kControlPowerOff = 0x00;
constexpr std::uint8_t kControlPowerOn = 0x01;
constexpr std::uint8_t kControlReset = 0x02;
constexpr std::uint8_t kControlAtr = 0x04;

constexpr auto kRetryInterval = std::chrono::milliseconds(50);

// Every read is acknowledged at once: vpcd writes a request and waits for the answer, so a
// delayed ACK would cost ~40 ms per APDU.
void QuickAck(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool ReadAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        QuickAck(fd);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One message in one write, so that it leaves as one segment.
bool SendFrame(int fd, std::span<const std::uint8_t> payload) {
    Bytes frame;
    frame.reserve(payload.size() + 2);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    const bool ok = WriteAll(fd, frame.data(), frame.size());
    OPENSSL_cleanse(frame.data(), frame.size());
    return ok;
}

// Connects within the time left; -1 when the peer is not there (yet).
int ConnectOnce(const addrinfo& address, Clock::time_point deadline) {
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = connect(fd, address.ai_addr, address.ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        int error = ETIMEDOUT;
        socklen_t length = sizeof error;
        if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1) {
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        rc = error == 0 ? 0 : -1;
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string DescribeCommand(const Bytes& apdu, const Bytes& response) {
    char line[96];
    if (response.empty()) {
        std::snprintf(line, sizeof line,
                      "%02X %02X %02X %02X, %zu bytes -> no answer, link dropped", apdu[0], apdu[1],
                      apdu[2], apdu[3], apdu.size());
    } else if (response.size() < 2) {
        std::snprintf(line, sizeof line,
                      "%02X %02X %02X %02X, %zu bytes -> %zu byte, no status word", apdu[0],
                      apdu[1], apdu[2], apdu[3], apdu.size(), response.size());
    } else {
        const std::size_t n = response.size();
        std::snprintf(line, sizeof line,
                      "%02X %02X %02X %02X, %zu bytes -> %02X%02X, %zu data bytes", apdu[0],
                      apdu[1], apdu[2], apdu[3], apdu.size(), response[n - 2], response[n - 1],
                      n - 2);
    }
    return line;
}

}  // namespace

VpcdBridge::VpcdBridge(Applet applet, std::uint16_t port, std::string host)
    : host_(std::move(host)), port_(port), applet_(std::move(applet)) {}

VpcdBridge::~VpcdBridge() { Stop(); }

bool VpcdBridge::Start(std::chrono::milliseconds timeout) {
    if (connected_) return true;
    Stop();  // reap the thread of a link that has ended

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &addresses) != 0) {
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    int fd = -1;
    for (;;) {
        for (const addrinfo* a = addresses; a != nullptr && fd < 0; a = a->ai_next) {
            fd = ConnectOnce(*a, deadline);
        }
        if (fd >= 0 || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(kRetryInterval);
    }
    freeaddrinfo(addresses);
    if (fd < 0) return false;

    socket_ = fd;
    connected_ = true;
    Trace("connected to vpcd at " + host_ + ":" + std::to_string(port_));
    thread_ = std::thread(&VpcdBridge::Serve, this);
    return true;
}

void VpcdBridge::Stop() {
    if (thread_.joinable()) {
        shutdown(socket_, SHUT_RDWR);  // wakes the thread's read
        thread_.join();
    }
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
    connected_ = false;
}

void VpcdBridge::Serve() {
    Bytes message;
    for (;;) {
        std::uint8_t length[2];
        if (!ReadAll(socket_, length, sizeof length)) break;
        message.assign(static_cast<std::size_t>(length[0] << 8 | length[1]), 0);
        if (!ReadAll(socket_, message.data(), message.size())) break;
        const bool keep = Handle(message);
        OPENSSL_cleanse(message.data(), message.size());
        if (!keep) break;
    }
    // Marked closed before the peer can see it: whoever learns of the drop from vpcd must
    // find the link down. The socket stays open until Stop or Start closes it, so its number
    // is not reused under a concurrent shutdown.
    connected_ = false;
    shutdown(socket_, SHUT_RDWR);
    Trace("link closed");
}

bool VpcdBridge::Handle(const Bytes& message) {
    if (message.empty()) return true;
    if (message.size() == 1) {
        std::lock_guard lock(mutex_);
        switch (message[0]) {
            case kControlPowerOff:
                applet_.PowerOff();
                Trace("power off");
                return true;
            case kControlPowerOn:
                applet_.PowerOn();
                Trace("power on");
                return true;
            case kControlReset:
                applet_.Reset();
                Trace("reset");
                return true;
            case kControlAtr:  // also vpcd's presence poll, a few times a second: not traced
                return SendFrame(socket_, applet_.Atr());
            default:
                Trace("unknown control byte " + std::to_string(message[0]));
                return true;
        }
    }

    Bytes response;
    {
        std::lock_guard lock(mutex_);
        response = applet_.Process(message);
    }
    if (message.size() >= 4) Trace(DescribeCommand(message, response));
    if (response.empty()) return false;
    const bool sent = SendFrame(socket_, response);
    OPENSSL_cleanse(response.data(), response.size());
    return sent;
}

void VpcdBridge::Trace(const std::string& line) const {
    if (trace_) trace_(line);
}

}  // namespace sim
