// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// One reachability test of a station: an ICMP echo where the system lets us send one, else a TCP connect
// to the station's port.
class EchoProbe
{
public:
    enum class Method
    {
        IcmpDatagram, // unprivileged ICMP socket (net.ipv4.ping_group_range)
        IcmpRaw,      // raw ICMP socket (root or CAP_NET_RAW)
        TcpConnect, // neither could be opened: a completed connect to the station's port counts as an answer
    };

    virtual ~EchoProbe() = default;
    // Sends one echo and waits at most timeoutMs for its answer; true when it came in time. Returns early,
    // unanswered, once *abort becomes true.
    virtual bool Echo(int timeoutMs, const std::atomic<bool>* abort) = 0;
    virtual Method method() const = 0;
    // False while the station's name has not been found (its lookup failed or ran out of time).
    virtual bool AddressKnown() const { return true; }
};

// Which kinds of probe OpenEchoProbe may use; tests leave out the ICMP ones to reach the fallback.
struct EchoMethods
{
    bool datagram = true;
    bool raw = true;
};

// Opens the first available probe for host (IPv4 or IPv6 by the form of the address or what the name
// resolves to): ICMP datagram socket, raw socket, else TCP connect to port. When it falls back to the TCP
// connect, *fallbackReason says why the ICMP sockets could not be opened.
std::unique_ptr<EchoProbe> OpenEchoProbe(const QString& host, const QString& port, QString* fallbackReason,
                                         EchoMethods allowed = {});

// The payload of every echo request.
constexpr int kEchoPayloadSize = 256;

// What the reachability workers use to open their probe: OpenEchoProbe unless a test installs its own.
using EchoProbeFactory = std::function<std::unique_ptr<EchoProbe>(const QString& host, const QString& port,
                                                                  QString* fallbackReason)>;
// Installs a process-wide factory (nullptr: OpenEchoProbe). Returns the previous one.
EchoProbeFactory SetEchoProbeFactory(EchoProbeFactory factory);
EchoProbeFactory CurrentEchoProbeFactory();
