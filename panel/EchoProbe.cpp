// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/EchoProbe.h"

#include "video/HostLookup.h"
#include "video/TcpClient.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>

namespace {

// ICMP type values for echo request and echo reply, IPv4 and ICMPv6. The type is the message's
// first byte.
constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;

// The Internet checksum sums big-endian 16-bit words, pads an odd last byte with a zero low byte,
// folds carries back in and complements the result. The checksum field must be zero while summing.
// Example: 08 00 00 00 sums to 0x0800, giving 0xF7FF.
std::uint16_t internetChecksum(const unsigned char* data, size_t size)
{
    std::uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += std::uint32_t(data[i] << 8 | data[i + 1]);
    if (size & 1)
        sum += std::uint32_t(data[size - 1] << 8);
    // Folding turns 0x12345 into 0x2346.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return std::uint16_t(~sum);
}

// A station's address, looked up once when the probe opens and again (at most every kLookupRetryMs) only
// while it has not been found; never once per echo.
class Target
{
public:
    static constexpr int kOpenLookupMs = 1000;
    static constexpr int kLookupRetryMs = 30000;

    Target(QString host, int family) : host_(std::move(host)), family_(family) {}

    // The address to send to; nullptr while the name is not (yet) found. The lookup is bounded by
    // timeoutMs and ends early once *abort becomes true.
    const TResolvedAddress* Get(int timeoutMs, const std::atomic<bool>* abort)
    {
        // A found address is kept for the probe's whole life and is never looked up again.
        if (found_)
            return &*found_;
        // tried_ is invalid until the first lookup, so the first call always looks up. After a
        // miss, calls within 30 s return nullptr at once.
        if (tried_.isValid() && tried_.elapsed() < kLookupRetryMs)
            return nullptr;
        tried_.start();
        const auto addresses =
            LookUpHost(host_, QString(), SOCK_RAW, timeoutMs, [abort] { return abort && abort->load(); });
        if (addresses)
            for (const TResolvedAddress& a : *addresses)
                if (family_ == AF_UNSPEC || a.family == family_) {
                    found_ = a;
                    break;
                }
        return found_ ? &*found_ : nullptr;
    }
    int family() const { return found_ ? found_->family : family_; }
    bool known() const { return found_.has_value(); }

private:
    QString host_;
    int family_;
    std::optional<TResolvedAddress> found_;
    QElapsedTimer tried_;
};

// Only the host address is compared, not port or scope. Anything that is not IPv4 is compared as
// IPv6.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// Waits on fd in short slices so that an abort request is seen soon.
bool waitReadable(int fd, const QDeadlineTimer& deadline, const std::atomic<bool>* abort)
{
    // Slices are at most 100 ms, so 350 ms left waits 100, 100, 100, then 50. An abort, the
    // deadline or a poll error other than EINTR gives false.
    for (;;) {
        if (abort && abort->load())
            return false;
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, int(std::min<qint64>(left, 100)));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

class IcmpProbe final : public EchoProbe
{
public:
    IcmpProbe(int fd, Method method, Target target)
        : fd_(fd), family_(target.family()), method_(method), target_(std::move(target))
    {
        // Every ICMP reply reaches every raw socket, so a random identifier lets this probe pick
        // out its own replies.
        std::random_device rd;
        id_ = std::uint16_t(rd());
        sequence_ = std::uint16_t(rd());
    }
    ~IcmpProbe() override { ::close(fd_); }
    bool AddressKnown() const override { return target_.known(); }

    Method method() const override { return method_; }

    bool Echo(int timeoutMs, const std::atomic<bool>* abort) override
    {
        // The deadline starts before the lookup, so lookup time is taken from the same timeoutMs
        // as the reply wait.
        const QDeadlineTimer deadline(timeoutMs);
        const TResolvedAddress* found = target_.Get(timeoutMs, abort);
        if (!found)
            return false;
        const sockaddr_storage& target = found->address;
        const socklen_t targetLen = found->length;
        // Each echo gets a new sequence number, so a late reply to an earlier echo is not taken
        // for this one. The counter wraps from 65535 to 0.
        const std::uint16_t seq = ++sequence_;
        unsigned char packet[8 + kEchoPayloadSize];
        std::memset(packet, 0, sizeof packet);
        // Header: type, code 0, checksum, identifier and sequence big-endian, then the payload of
        // repeating letters A to Z.
        packet[0] = family_ == AF_INET ? kEchoRequestV4 : kEchoRequestV6;
        packet[4] = std::uint8_t(id_ >> 8);
        packet[5] = std::uint8_t(id_);
        packet[6] = std::uint8_t(seq >> 8);
        packet[7] = std::uint8_t(seq);
        for (int i = 0; i < kEchoPayloadSize; ++i)
            packet[8 + i] = std::uint8_t('A' + i % 26);
        if (family_ == AF_INET) { // the kernel fills in the ICMPv6 checksum itself
            const std::uint16_t sum = internetChecksum(packet, sizeof packet);
            packet[2] = std::uint8_t(sum >> 8);
            packet[3] = std::uint8_t(sum);
        }
        // A failed send counts as no answer.
        if (::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&target), targetLen) <
            0)
            return false;

        unsigned char in[1500];
        while (waitReadable(fd_, deadline, abort)) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            // MSG_DONTWAIT keeps a readable report that yields nothing from blocking past the
            // deadline. An empty or failed read goes back to waiting.
            const ssize_t n =
                ::recvfrom(fd_, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0)
                continue;
            // Other ICMP traffic, replies to other hosts and earlier replies are skipped until the
            // deadline.
            if (isOurReply(in, size_t(n), seq) && sameAddress(from, target))
                return true;
        }
        return false;
    }

private:
    bool isOurReply(const unsigned char* data, size_t size, std::uint16_t seq) const
    {
        // A raw IPv4 socket delivers the IP header in front of the ICMP message.
        if (family_ == AF_INET && method_ == Method::IcmpRaw) {
            if (size < 20)
                return false;
            // The header length is the low nibble in 32-bit words: 0x45 gives 20 bytes.
            const size_t headerLen = size_t(data[0] & 0x0f) * 4;
            if (size < headerLen)
                return false;
            data += headerLen;
            size -= headerLen;
        }
        if (size < 8)
            return false;
        const std::uint8_t reply = family_ == AF_INET ? kEchoReplyV4 : kEchoReplyV6;
        // An echo reply also needs code 0.
        if (data[0] != reply || data[1] != 0)
            return false;
        if ((std::uint16_t(data[6] << 8 | data[7])) != seq)
            return false;
        // A datagram ICMP socket gets only its own replies; the kernel chose their identifier.
        return method_ == Method::IcmpDatagram || std::uint16_t(data[4] << 8 | data[5]) == id_;
    }

    int fd_;
    int family_;
    Method method_;
    Target target_;
    std::uint16_t id_ = 0;
    std::uint16_t sequence_ = 0;
};

class TcpConnectProbe final : public EchoProbe
{
public:
    TcpConnectProbe(Target target, QString port) : target_(std::move(target)), port_(std::move(port)) {}
    Method method() const override { return Method::TcpConnect; }
    bool AddressKnown() const override { return target_.known(); }
    bool Echo(int timeoutMs, const std::atomic<bool>* abort) override
    {
        // The name was looked up once; the connect goes to the address found, with no lookup of its own.
        const QDeadlineTimer deadline(timeoutMs);
        const TResolvedAddress* found = target_.Get(timeoutMs, abort);
        if (!found)
            return false;
        char text[INET6_ADDRSTRLEN] = {};
        // Formatting the found address as numeric text lets the client connect without resolving
        // anything. A formatting failure counts as no answer.
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&found->address), found->length, text,
                          sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            return false;
        TTcpClient socket;
        // The connect gets only what the lookup left of timeoutMs. A completed connect counts as
        // an answer.
        return socket.Connect(QString::fromLatin1(text), port_, int(deadline.remainingTime()),
                              [abort] { return abort && abort->load(); });
    }

private:
    Target target_;
    QString port_;
};

// Function-local statics are created on first use, whatever the order of static initialisation.
QMutex& factoryMutex()
{
    static QMutex m;
    return m;
}
EchoProbeFactory& factory()
{
    static EchoProbeFactory f;
    return f;
}

} // namespace

// A datagram ICMP socket is tried first, then a raw one, then a TCP connect to port.
// fallbackReason is written only when falling back to TCP.
std::unique_ptr<EchoProbe> OpenEchoProbe(const QString& host, const QString& port, QString* fallbackReason,
                                         EchoMethods allowed)
{
    // The family is the address's own, or that of the first address a name resolves to.
    // A name not found yet is looked up again at the first echo, with the worker's stop flag.
    Target target(host, AF_UNSPEC);
    // The open lookup waits at most 1 s and cannot be aborted. On a miss, a fresh AF_INET target
    // replaces it: it has never tried, so the first echo looks up again at once.
    if (!target.Get(Target::kOpenLookupMs, nullptr))
        target = Target(host, AF_INET);
    // Any family other than IPv6 opens an IPv4 socket.
    const int family = target.family() == AF_INET6 ? AF_INET6 : AF_INET;
    const int protocol = family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    QStringList why;
    if (allowed.datagram) {
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
        if (fd >= 0)
            return std::make_unique<IcmpProbe>(fd, EchoProbe::Method::IcmpDatagram, target);
        // errno is read right after the failed socket call, before anything else can change it.
        why << QStringLiteral("datagram socket: ") + QString::fromLocal8Bit(std::strerror(errno));
    } else {
        why << QStringLiteral("datagram socket: not tried");
    }
    if (allowed.raw) {
        const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
        if (fd >= 0)
            return std::make_unique<IcmpProbe>(fd, EchoProbe::Method::IcmpRaw, target);
        why << QStringLiteral("raw socket: ") + QString::fromLocal8Bit(std::strerror(errno));
    } else {
        why << QStringLiteral("raw socket: not tried");
    }
    if (fallbackReason)
        *fallbackReason = why.join(QStringLiteral(", "));
    return std::make_unique<TcpConnectProbe>(target, port);
}

// The swap happens under the lock, and the previous factory is returned so the caller can put it
// back. An empty factory makes CurrentEchoProbeFactory fall back to the default.
EchoProbeFactory SetEchoProbeFactory(EchoProbeFactory f)
{
    QMutexLocker lock(&factoryMutex());
    std::swap(factory(), f);
    return f;
}

// The factory is copied under the lock and run by the caller after the lock is released. Without
// one, OpenEchoProbe is used with its default allowed methods.
EchoProbeFactory CurrentEchoProbeFactory()
{
    {
        QMutexLocker lock(&factoryMutex());
        if (factory())
            return factory();
    }
    return [](const QString& host, const QString& port, QString* reason) {
        return OpenEchoProbe(host, port, reason);
    };
}
