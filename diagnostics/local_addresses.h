#pragma once

#include <QString>
#include <QStringList>

// Every local IPv4 address, by host-name lookup, the default route and the probes of the
// usual VPN and LAN ranges (UDP connects: nothing is sent). Never empty.
QStringList get_all_local_ips();

// "← Tailscale", "← ZeroTier / VPN", "← LAN" or "" by prefix tests on the text.
QString tag_ip(const QString& ip);

// "Your IPs:  a  |  b  |  c", or one address a line from four addresses on.
QString address_line_text(const QStringList& ips);
