#pragma once

#include <QString>
#include <QStringList>

// "192.168.1.x" for "192.168.1.20": the first three dot-separated fields and ".x".
QString subnet_text(const QString& ip);

// Whether the first three dot-separated fields of peer_ip equal those of local_ip, compared
// as text ("010.0.0.5" is not "10.0.0.2"). A peer text with fewer than three fields, such as
// a host name, never matches.
bool on_same_slash24(const QString& peer_ip, const QString& local_ip);

// The Diagnostics tab's network report: the local addresses with subnet and tag, the /24
// check of peer_ip against each of them (peer_ip empty: a hint instead), and whether the
// accept thread runs on server_port. Lines joined by '\n'.
QString network_report_text(const QStringList& local_ips, const QString& peer_ip, int server_port, bool server_running);
