/*
 * Turns the answers of the Linux firewall tools into one verdict and writes the troubleshooting
 * HTML that fits it. choose_linux_firewall takes the tools in a fixed order and stops at the first
 * that shows itself active. The verdict goes, with platform and port, into common_issues_html,
 * which embeds the block from firewall_advice_html: a marked heading above the platform's own
 * advice. Nothing here runs a tool; the text depends on the arguments alone.
 */
#include "diagnostics/firewall_advice.h"

#include <QRegularExpression>
#include <QStringList>

// Settled by the preprocessor, so one build gives one answer. The text functions take the platform
// as an argument instead of calling this.
HostPlatform host_platform() {
#if defined(_WIN32)
    return HostPlatform::Windows;
#elif defined(__APPLE__)
    return HostPlatform::MacOS;
#elif defined(__linux__)
    return HostPlatform::Linux;
#else
    return HostPlatform::Other;
#endif
}

LinuxFirewall choose_linux_firewall(const FirewallProbeAnswers& answers) {
    // As root "ufw status" says "Status: active" or "Status: inactive"; for anyone else it
    // refuses, and the configuration file's ENABLED tells whether it is switched on.
    const ToolAnswer& ufw = answers.ufw_status;
    // The exit code is not looked at, since a refusal to an ordinary user must still lead to the
    // configuration file. That file counts only if the tool itself ran: left behind without the
    // program, it decides nothing.
    if (ufw.started) {
        // "Status: inactive" does not contain this text, because the match includes the blank
        // before the word.
        if (ufw.output.contains(QLatin1String("Status: active"))) return LinuxFirewall::Ufw;
        const bool inactive = ufw.output.contains(QLatin1String("Status: inactive"));
        // Matched line by line: ENABLED=yes and enabled = "YES" count, while ENABLED=no and
        // #ENABLED=yes do not, as only white space may stand before the name. Static, so the
        // pattern is built once.
        static const QRegularExpression enabled(
            QStringLiteral("^\\s*ENABLED\\s*=\\s*\"?yes\"?\\s*$"),
            QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
        // An outright "inactive" outweighs ENABLED=yes in the file, and the search goes on to
        // firewalld.
        if (!inactive && enabled.match(answers.ufw_conf).hasMatch()) return LinuxFirewall::Ufw;
    }

    const ToolAnswer& firewalld = answers.firewalld_state;
    // Compared whole after trimming: "not running" contains "running", so a search inside the text
    // would take a stopped daemon for an active one.
    if (firewalld.started && firewalld.exit_code == 0 && firewalld.output.trimmed() == QLatin1String("running")) {
        return LinuxFirewall::Firewalld;
    }

    // Listing the ruleset needs root; an input hook in it means inbound packets are
    // filtered. Without root, the nftables service being active says the same.
    const ToolAnswer& nft = answers.nft_ruleset;
    // A listing that succeeds without showing an input hook does not settle the matter: the
    // service is still asked, and its being active is enough.
    if (nft.started && nft.exit_code == 0 && nft.output.contains(QLatin1String("hook input"))) {
        return LinuxFirewall::Nftables;
    }
    const ToolAnswer& service = answers.nftables_service;
    // Compared whole again, since "inactive" contains "active".
    if (service.started && service.exit_code == 0 && service.output.trimmed() == QLatin1String("active")) {
        return LinuxFirewall::Nftables;
    }
    // Also the result when no tool could be asked, since an unfilled ToolAnswer has started false.
    return LinuxFirewall::None;
}

namespace {

// The block's title with a mark for what is known: a firewall found active may block the
// port (⚠️), none found cannot (✅), and where nothing was asked it is advice (ℹ️).
QString heading(HostPlatform platform, LinuxFirewall firewall) {
    // The firewall value is read on Linux alone. NotChecked leaves the switch and shares the
    // neutral title with the other platforms.
    if (platform == HostPlatform::Linux) {
        switch (firewall) {
            case LinuxFirewall::None: return QStringLiteral("<b>✅ No firewall here blocks the port</b><br>");
            case LinuxFirewall::Ufw:
            case LinuxFirewall::Firewalld:
            case LinuxFirewall::Nftables: return QStringLiteral("<b>⚠️ Firewall blocking the port</b><br>");
            case LinuxFirewall::NotChecked: break;
        }
    }
    return QStringLiteral("<b>ℹ️ Firewall blocking the port</b><br>");
}

QString code_line(const QString& command) { return QStringLiteral("<code>%1</code><br>").arg(command.toHtmlEscaped()); }

// Each case returns HTML pieces that the caller joins. The last piece ends in two line breaks,
// which leave a blank line before the next block; a new case needs them too.
QStringList linux_advice(LinuxFirewall firewall, int port) {
    const QString p = QString::number(port);
    switch (firewall) {
        case LinuxFirewall::NotChecked:
            return {QStringLiteral("Looking for an active firewall (ufw, firewalld, nftables)…<br><br>")};
        case LinuxFirewall::None:
            return {QStringLiteral("No active firewall was found on this computer (ufw, firewalld and nftables were "
                                   "asked), so none here blocks port %1.<br>")
                        .arg(p),
                    QStringLiteral("If calls still do not arrive, check the peer's firewall and the rules of your VPN "
                                   "(for example Tailscale ACLs).<br><br>")};
        case LinuxFirewall::Ufw:
            return {QStringLiteral("ufw is active on this computer and may block inbound connections even on a VPN "
                                   "interface.<br>"),
                    QStringLiteral("Allow the listen port with this command in a terminal:<br>"),
                    code_line(QStringLiteral("sudo ufw allow %1/tcp").arg(p)) + QStringLiteral("<br>")};
        // --permanent changes only the stored configuration, so the reload has to come second for
        // the port to open in the running firewall.
        case LinuxFirewall::Firewalld:
            return {QStringLiteral("firewalld is active on this computer and may block inbound connections even on a "
                                   "VPN interface.<br>"),
                    QStringLiteral("Open the listen port with these commands in a terminal (add "
                                   "<i>--zone=ZONE</i> when your VPN interface is in a zone of its own):<br>"),
                    code_line(QStringLiteral("sudo firewall-cmd --permanent --add-port=%1/tcp").arg(p)),
                    code_line(QStringLiteral("sudo firewall-cmd --reload")) + QStringLiteral("<br>")};
        // insert puts the rule at the head of the chain, so it is met before a later rule that
        // drops the packet.
        case LinuxFirewall::Nftables:
            return {QStringLiteral("nftables rules filter inbound connections on this computer and may drop them "
                                   "even on a VPN interface.<br>"),
                    QStringLiteral("Accept the listen port in your input chain, for example in the table "
                                   "<i>inet filter</i> of /etc/nftables.conf, or at once with:<br>"),
                    code_line(QStringLiteral("sudo nft insert rule inet filter input tcp dport %1 accept").arg(p)) +
                        QStringLiteral("<br>")};
    }
    return {};
}

}  // namespace

QString firewall_advice_html(HostPlatform platform, LinuxFirewall firewall, int port) {
    QStringList lines{heading(platform, firewall)};
    switch (platform) {
        case HostPlatform::Windows:
            lines << QStringLiteral("Windows Firewall may block inbound connections even on a VPN adapter.<br>")
                  << QStringLiteral(
                         "Allow the Vostrel executable through Windows Firewall for Private and Domain networks, "
                         "or run this command in PowerShell as administrator:<br>")
                  << QStringLiteral(
                         "<code>netsh advfirewall firewall add rule name=\"Vostrel\" dir=in action=allow protocol=TCP "
                         "localport=8765</code><br><br>");
            break;
        case HostPlatform::MacOS:
            lines << QStringLiteral("The macOS application firewall may block incoming connections to Vostrel.<br>")
                  << QStringLiteral(
                         "Allow Vostrel in System Settings → Network → Firewall → Options, or run these "
                         "commands in Terminal:<br>")
                  << code_line(QStringLiteral("sudo /usr/libexec/ApplicationFirewall/socketfilterfw --add "
                                              "/Applications/Vostrel.app"))
                  << code_line(QStringLiteral("sudo /usr/libexec/ApplicationFirewall/socketfilterfw --unblockapp "
                                              "/Applications/Vostrel.app")) +
                         QStringLiteral("<br>");
            break;
        // The pieces are appended one by one behind the heading: Ufw with port 9000 gives the ⚠️
        // title, two sentences and "sudo ufw allow 9000/tcp".
        case HostPlatform::Linux: lines << linux_advice(firewall, port); break;
        case HostPlatform::Other:
            lines << QStringLiteral(
                         "A firewall on this computer may block inbound connections even on a VPN "
                         "interface.<br>")
                  << QStringLiteral("Allow inbound TCP connections to port %1.<br><br>").arg(port);
            break;
    }
    return lines.join(QLatin1Char('\n'));
}

// Joined with newlines, which HTML shows as mere blanks: visible breaks come from the br tags, and
// the empty entries only space out the source. Where a piece has no br, as after "tailnet.", the
// newline is what separates it from the next sentence.
QString common_issues_html(HostPlatform platform, LinuxFirewall firewall, int port) {
    // The fixed blocks are advice, not findings: nothing here knows whether the two are on
    // one VPN, typed the right address or meet a port in use, so none is marked as a fault.
    return QStringList{
        QStringLiteral("<b>ℹ️ Not on the same VPN (most common!)</b><br>"),
        QStringLiteral("Both peers must be on the same ZeroTier network or Tailscale tailnet."),
        QStringLiteral("Confirm you can <i>ping</i> each other's VPN IP before connecting.<br><br>"),
        QString(),
        QStringLiteral("<b>ℹ️ Wrong IP address</b><br>"),
        QStringLiteral("Use the VPN IP shown in \"Your IPs\" in the Connection tab — not your LAN or public IP.<br>"),
        QStringLiteral("&nbsp;&nbsp;• Tailscale IPs start with <b>100.x.x.x</b><br>"),
        QStringLiteral("&nbsp;&nbsp;• ZeroTier IPs typically start with <b>10.x.x.x</b> or <b>172.x.x.x</b><br><br>"),
        QString(),
        firewall_advice_html(platform, firewall, port),
        QString(),
        QStringLiteral("<b>ℹ️ Port already in use</b><br>"),
        QStringLiteral("Another process (or a crashed previous instance) may hold the port.<br>"),
        QStringLiteral("Change the Listen Port in the Connection tab and click Apply Port."),
    }
        .join(QLatin1Char('\n'));
}
