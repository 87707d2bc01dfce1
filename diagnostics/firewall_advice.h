#pragma once

// The "Common Issues" text of the Diagnostics tab, written for the system the program
// runs on and, on Linux, for the firewall found active there.

#include <QString>

enum class HostPlatform { Linux, MacOS, Windows, Other };

// The platform this build runs on.
HostPlatform host_platform();

enum class LinuxFirewall {
    NotChecked,  // the probe has not answered yet
    None,        // none of the three is active (or installed)
    Ufw,
    Firewalld,
    Nftables,
};

// What one firewall tool answered. A tool that is not installed, or that did not end
// within its time limit, counts as not started.
struct ToolAnswer {
    bool started = false;
    int exit_code = -1;
    QString output;  // standard output and standard error together
};

struct FirewallProbeAnswers {
    ToolAnswer ufw_status;        // ufw status
    QString ufw_conf;             // /etc/ufw/ufw.conf (readable without root, unlike ufw status)
    ToolAnswer firewalld_state;   // firewall-cmd --state
    ToolAnswer nft_ruleset;       // nft list ruleset
    ToolAnswer nftables_service;  // systemctl is-active nftables
};

// The firewall that filters inbound traffic. ufw and firewalld install nftables rules
// of their own, so they are asked first and nftables names the firewall only when
// neither of them is active.
LinuxFirewall choose_linux_firewall(const FirewallProbeAnswers& answers);

// The "Firewall blocking the port" block (HTML, source lines separated by '\n'), its title
// marked ✅ when no firewall was found active, ⚠️ when one was, ℹ️ where none was asked. The
// Windows command keeps naming the default port 8765; the others name port.
QString firewall_advice_html(HostPlatform platform, LinuxFirewall firewall, int port);

// The whole Common Issues HTML with the firewall block for platform and firewall; the
// other blocks are advice and marked ℹ️.
QString common_issues_html(HostPlatform platform, LinuxFirewall firewall, int port);
