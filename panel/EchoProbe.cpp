#include "panel/EchoProbe.h"

#include "video/TcpClient.h"

#include <QDeadlineTimer>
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

#include <random>

namespace {

constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;

std::uint16_t internetChecksum(const unsigned char* data, size_t size)
{
    std::uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += std::uint32_t(data[i] << 8 | data[i + 1]);
    if (size & 1)
        sum += std::uint32_t(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return std::uint16_t(~sum);
}

// The family a station address or name stands for: an IPv6 literal, or what the name resolves to first.
int familyOf(const QString& host)
{
    in6_addr a6{};
    const QByteArray h = host.toLocal8Bit();
    if (inet_pton(AF_INET6, h.constData(), &a6) == 1)
        return AF_INET6;
    in_addr a4{};
    if (inet_pton(AF_INET, h.constData(), &a4) == 1)
        return AF_INET;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    int family = AF_INET;
    if (getaddrinfo(h.constData(), nullptr, &hints, &found) == 0 && found) {
        family = found->ai_family;
        freeaddrinfo(found);
    }
    return family;
}

bool resolve(const QString& host, int family, sockaddr_storage* out, socklen_t* len)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_RAW;
    addrinfo* found = nullptr;
    if (host.isEmpty() ||
        getaddrinfo(host.left(255).toLocal8Bit().constData(), nullptr, &hints, &found) != 0 || !found)
        return false;
    std::memcpy(out, found->ai_addr, found->ai_addrlen);
    *len = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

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
    IcmpProbe(int fd, int family, Method method, QString host)
        : fd_(fd), family_(family), method_(method), host_(std::move(host))
    {
        std::random_device rd;
        id_ = std::uint16_t(rd());
        sequence_ = std::uint16_t(rd());
    }
    ~IcmpProbe() override { ::close(fd_); }

    Method method() const override { return method_; }

    bool Echo(int timeoutMs, const std::atomic<bool>* abort) override
    {
        const QDeadlineTimer deadline(timeoutMs);
        sockaddr_storage target{};
        socklen_t targetLen = 0;
        if (!resolve(host_, family_, &target, &targetLen))
            return false;
        const std::uint16_t seq = ++sequence_;
        unsigned char packet[8 + kEchoPayloadSize];
        std::memset(packet, 0, sizeof packet);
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
        if (::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&target), targetLen) < 0)
            return false;

        unsigned char in[1500];
        while (waitReadable(fd_, deadline, abort)) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0)
                continue;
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
            const size_t headerLen = size_t(data[0] & 0x0f) * 4;
            if (size < headerLen)
                return false;
            data += headerLen;
            size -= headerLen;
        }
        if (size < 8)
            return false;
        const std::uint8_t reply = family_ == AF_INET ? kEchoReplyV4 : kEchoReplyV6;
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
    QString host_;
    std::uint16_t id_ = 0;
    std::uint16_t sequence_ = 0;
};

class TcpConnectProbe final : public EchoProbe
{
public:
    TcpConnectProbe(QString host, QString port) : host_(std::move(host)), port_(std::move(port)) {}
    Method method() const override { return Method::TcpConnect; }
    bool Echo(int timeoutMs, const std::atomic<bool>* abort) override
    {
        TTcpClient socket;
        return socket.Connect(host_, port_, timeoutMs, [abort] { return abort && abort->load(); });
    }

private:
    QString host_;
    QString port_;
};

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

std::unique_ptr<EchoProbe> OpenEchoProbe(const QString& host, const QString& port, QString* fallbackReason,
                                         EchoMethods allowed)
{
    const int family = familyOf(host);
    const int protocol = family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    QStringList why;
    if (allowed.datagram) {
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
        if (fd >= 0)
            return std::make_unique<IcmpProbe>(fd, family, EchoProbe::Method::IcmpDatagram, host);
        why << QStringLiteral("datagram socket: ") + QString::fromLocal8Bit(std::strerror(errno));
    } else {
        why << QStringLiteral("datagram socket: not tried");
    }
    if (allowed.raw) {
        const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
        if (fd >= 0)
            return std::make_unique<IcmpProbe>(fd, family, EchoProbe::Method::IcmpRaw, host);
        why << QStringLiteral("raw socket: ") + QString::fromLocal8Bit(std::strerror(errno));
    } else {
        why << QStringLiteral("raw socket: not tried");
    }
    if (fallbackReason)
        *fallbackReason = why.join(QStringLiteral(", "));
    return std::make_unique<TcpConnectProbe>(host, port);
}

EchoProbeFactory SetEchoProbeFactory(EchoProbeFactory f)
{
    QMutexLocker lock(&factoryMutex());
    std::swap(factory(), f);
    return f;
}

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
