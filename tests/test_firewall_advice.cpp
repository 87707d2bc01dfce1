// The Common Issues text per platform and per active Linux firewall, the choice of that
// firewall from what the tools answered, and the probe that asks them, run against small
// stand-in tools in a scratch directory.

#include "diagnostics/firewall_advice.h"
#include "diagnostics/firewall_probe.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// Builds the answer of a tool that did run, from its exit code and what it printed. A
// default-constructed ToolAnswer stands in the table below for a tool that is not installed.
ToolAnswer ran(int exit_code, const char* output) { return ToolAnswer{true, exit_code, output}; }

// Each case fills the answers by position: the ufw status, the text of ufw's configuration file,
// firewalld's state, the nft ruleset and the state of the nftables service. Four of the five share
// one type, so two swapped entries would still compile and test the wrong tool.
TEST(FirewallChoice, FromWhatTheToolsAnswered) {
    const ToolAnswer absent;
    // A refusal differs from absence: the tool exists but will not tell. Only then does
    // ENABLED=yes in the file decide; with ufw absent, or with a status of inactive, the same line
    // counts for nothing.
    const ToolAnswer ufw_not_root = ran(1, "ERROR: You need to be root to run this script\n");
    const ToolAnswer nft_not_root = ran(1, "Operation not permitted (you must be root)\n");
    // What makes this ruleset count is a chain hooked to input. An nft that succeeds with empty
    // output yields None, while one that fails leaves the decision to the service state.
    const char* ruleset_with_input =
        "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n\t}\n}\n";
    const struct {
        const char* name;
        FirewallProbeAnswers answers;
        LinuxFirewall expected;
    } cases[] = {
        {"nothing installed", {}, LinuxFirewall::None},
        {"ufw active, asked as root",
         {ran(0, "Status: active\n\nTo Action From\n"), "", absent, absent, absent},
         LinuxFirewall::Ufw},
        {"ufw inactive as root, even with ENABLED=yes left in its file",
         {ran(0, "Status: inactive\n"), "ENABLED=yes\n", absent, absent, absent},
         LinuxFirewall::None},
        {"ufw enabled in its file, asked without root",
         {ufw_not_root, "# comment\nENABLED=yes\nLOGLEVEL=low\n", absent, absent, absent},
         LinuxFirewall::Ufw},
        {"ufw disabled in its file", {ufw_not_root, "ENABLED=no\n", absent, absent, absent}, LinuxFirewall::None},
        {"a leftover ufw.conf without the ufw program",
         {absent, "ENABLED=yes\n", absent, absent, absent},
         LinuxFirewall::None},
        {"firewalld running", {absent, "", ran(0, "running\n"), absent, absent}, LinuxFirewall::Firewalld},
        {"firewalld installed, not running",
         {absent, "", ran(252, "not running\n"), absent, absent},
         LinuxFirewall::None},
        {"ufw wins over the nftables rules it installs",
         {ran(0, "Status: active\n"), "", absent, ran(0, ruleset_with_input), ran(0, "active\n")},
         LinuxFirewall::Ufw},
        {"firewalld wins over the nftables rules it installs",
         {absent, "", ran(0, "running\n"), ran(0, ruleset_with_input), absent},
         LinuxFirewall::Firewalld},
        {"nftables ruleset with an input hook",
         {absent, "", absent, ran(0, ruleset_with_input), absent},
         LinuxFirewall::Nftables},
        {"empty nftables ruleset", {absent, "", absent, ran(0, ""), ran(3, "inactive\n")}, LinuxFirewall::None},
        {"nftables service active, ruleset unreadable without root",
         {absent, "", absent, nft_not_root, ran(0, "active\n")},
         LinuxFirewall::Nftables},
        {"nftables service inactive", {absent, "", absent, nft_not_root, ran(3, "inactive\n")}, LinuxFirewall::None},
    };
    // The loop uses EXPECT, so one wrong case does not hide the later ones, and the streamed name
    // tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(choose_linux_firewall(c.answers), c.expected) << c.name;
}

// Renders the HTML to the text a reader would see: tags vanish and each <br> becomes a newline.
// The cases can therefore match a command as one string whatever markup surrounds it.
QString plain(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

TEST(FirewallAdvice, WrittenForThePlatformAndTheFirewallFound) {
    // The title's mark says what is known: a firewall found active may block (⚠️), none
    // found cannot (✅), and where nothing was asked the block is advice (ℹ️).
    const QString active = "⚠️ Firewall blocking the port\n";
    // Linux shares this heading with macOS and the other platforms as long as its firewall has not
    // been checked, because nothing is known yet in either situation.
    const QString advice = "ℹ️ Firewall blocking the port\n";
    const struct {
        HostPlatform platform;
        LinuxFirewall firewall;
        // The expected heading ends in a newline, so startsWith pins the complete title line and
        // not merely its beginning.
        QString heading;
        QStringList contains;
        // Keeps the advice for one firewall free of another's commands. The entry "nft " has a
        // trailing space so that it matches the command but not the word nftables.
        QStringList lacks;
    } cases[] = {
        {HostPlatform::Linux,
         LinuxFirewall::Ufw,
         active,
         {"ufw is active on this computer", "sudo ufw allow 9100/tcp"},
         {"firewall-cmd", "nft ", "netsh", "PowerShell"}},
        {HostPlatform::Linux,
         LinuxFirewall::Firewalld,
         active,
         {"firewalld is active on this computer", "sudo firewall-cmd --permanent --add-port=9100/tcp",
          "sudo firewall-cmd --reload"},
         {"ufw", "nft ", "netsh"}},
        {HostPlatform::Linux,
         LinuxFirewall::Nftables,
         active,
         {"nftables rules filter inbound connections", "sudo nft insert rule inet filter input tcp dport 9100 accept"},
         {"ufw", "firewall-cmd", "netsh"}},
        {HostPlatform::Linux,
         LinuxFirewall::None,
         "✅ No firewall here blocks the port\n",
         {"No active firewall was found on this computer", "none here blocks port 9100"},
         {"sudo", "netsh"}},
        {HostPlatform::Linux,
         LinuxFirewall::NotChecked,
         advice,
         {"Looking for an active firewall (ufw, firewalld, nftables)…"},
         {"sudo", "netsh", "No active firewall"}},
        {HostPlatform::MacOS,
         LinuxFirewall::NotChecked,
         advice,
         {"macOS application firewall", "System Settings → Network → Firewall → Options",
          "sudo /usr/libexec/ApplicationFirewall/socketfilterfw --add /Applications/Vostrel.app",
          "sudo /usr/libexec/ApplicationFirewall/socketfilterfw --unblockapp /Applications/Vostrel.app"},
         {"ufw", "netsh", "Windows"}},
        {HostPlatform::Other,
         LinuxFirewall::NotChecked,
         advice,
         {"Allow inbound TCP connections to port 9100."},
         {"ufw", "netsh"}},
    };
    for (const auto& c : cases) {
        // Port 9100 is passed in place of 8765, the port the Windows text names, so a command with
        // a fixed 8765 would fail the Linux cases.
        const QString text = plain(firewall_advice_html(c.platform, c.firewall, 9100));
        // The enums are printed as their numbers, platform first, since a failure message needs
        // something streamable to identify the row.
        const std::string where = std::to_string(int(c.platform)) + "/" + std::to_string(int(c.firewall));
        EXPECT_TRUE(text.startsWith(c.heading)) << where << ": " << text.toStdString();
        for (const QString& part : c.contains)
            EXPECT_TRUE(text.contains(part)) << where << " lacks " << part.toStdString();
        for (const QString& part : c.lacks) EXPECT_FALSE(text.contains(part)) << where << " has " << part.toStdString();
    }
}

TEST(FirewallAdvice, WindowsKeepsItsTextAndTheDefaultPort) {
    // Both firewall values must give the same text, character for character: the Linux finding has
    // no influence on Windows. The port argument has none either, as 9100 goes in and the command
    // still names 8765.
    for (const LinuxFirewall firewall : {LinuxFirewall::NotChecked, LinuxFirewall::Ufw}) {
        EXPECT_EQ(firewall_advice_html(HostPlatform::Windows, firewall, 9100),
                  "<b>ℹ️ Firewall blocking the port</b><br>\n"
                  "Windows Firewall may block inbound connections even on a VPN adapter.<br>\n"
                  "Allow the Vostrel executable through Windows Firewall for Private and Domain networks, or run this "
                  "command in PowerShell as administrator:<br>\n"
                  "<code>netsh advfirewall firewall add rule name=\"Vostrel\" dir=in action=allow protocol=TCP "
                  "localport=8765</code><br><br>");
    }
}

TEST(FirewallAdvice, CommonIssuesHoldTheBlockBetweenTheFixedOnes) {
    const QString html = common_issues_html(HostPlatform::Linux, LinuxFirewall::Ufw, 8765);
    // split keeps empty parts by default, so a blank source line shows up as an empty entry. The
    // count at the end relies on this: four blocks have three gaps between them, and a blank line
    // inside a block would raise the number.
    const QStringList lines = html.split('\n');
    EXPECT_EQ(lines.first(), "<b>ℹ️ Not on the same VPN (most common!)</b><br>");
    EXPECT_EQ(lines.last(), "Change the Listen Port in the Connection tab and click Apply Port.");
    // The block must appear verbatim as firewall_advice_html returns it for the same arguments.
    // indexOf gives -1 when it is not there, and the ASSERT stops the test before the order of
    // positions is compared with that.
    const qsizetype block = html.indexOf(firewall_advice_html(HostPlatform::Linux, LinuxFirewall::Ufw, 8765));
    ASSERT_GE(block, 0);
    EXPECT_LT(html.indexOf("<b>ℹ️ Wrong IP address</b>"), block);
    EXPECT_GT(html.indexOf("<b>ℹ️ Port already in use</b>"), block);
    // Blocks are separated by one empty source line each.
    EXPECT_EQ(lines.count(QString()), 3);
}

TEST(FirewallAdvice, CommonIssuesRaiseNoAlarmForWhatNobodyFound) {
    // Every block title is marked, and a red cross only ever stands for a fault that was
    // found: the list itself finds none, and a firewall found is only a possible cause.
    const QStringList marks{"ℹ️ ", "✅ ", "⚠️ "};
    for (const HostPlatform platform :
         {HostPlatform::Linux, HostPlatform::MacOS, HostPlatform::Windows, HostPlatform::Other}) {
        // All pairs are tried, 4 platforms by 5 firewalls, including ones such as Windows with ufw
        // that a real host would not report.
        for (const LinuxFirewall firewall : {LinuxFirewall::NotChecked, LinuxFirewall::None, LinuxFirewall::Ufw,
                                             LinuxFirewall::Firewalld, LinuxFirewall::Nftables}) {
            const QString html = common_issues_html(platform, firewall, 8765);
            const std::string where = std::to_string(int(platform)) + "/" + std::to_string(int(firewall));
            EXPECT_FALSE(html.contains("❌")) << where;
            int titles = 0;
            for (const QString& line : html.split('\n')) {
                // A title is recognised by its line beginning with <b>; mid(3) then drops those
                // three characters, so the mark has to come first in the title itself.
                if (!line.startsWith("<b>")) continue;
                ++titles;
                const QString title = line.mid(3);
                EXPECT_TRUE(
                    std::any_of(marks.begin(), marks.end(), [&](const QString& m) { return title.startsWith(m); }))
                    << where << ": " << line.toStdString();
            }
            // Without this count the loop would also pass if no line were recognised as a title.
            EXPECT_EQ(titles, 4) << where;
        }
    }
}

// --- the probe against stand-in tools --------------------------------------------------

struct ToolBox {
    // Removes the directory with its scripts when the ToolBox goes out of scope, so each box
    // starts empty.
    QTemporaryDir dir;
    // Returns void because ASSERT_TRUE leaves the function with a plain return. A failure here
    // ends only this helper; the calling test goes on.
    void tool(const QString& name, const QString& script) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("#!/bin/sh\n" + script + "\n").toUtf8());
        // The file has to be closed before the probe runs it: closing flushes the script, and
        // Linux refuses to execute a file that is still open for writing.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Points the probe at the scratch directory alone, so the firewall of the machine running the
    // tests does not affect the result. The ufw.conf named here exists only if a test writes it.
    FirewallProbe::Setup setup(int time_limit_ms = 3000) const {
        return {{dir.path()}, dir.filePath("ufw.conf"), time_limit_ms};
    }
};

// Runs one probe to its end and returns its result. The spy is connected before start() so that no
// signal can be missed.
LinuxFirewall run_probe(const FirewallProbe::Setup& setup) {
    FirewallProbe probe(setup);
    QSignalSpy finished(&probe, &FirewallProbe::finished);
    probe.start();
    // This also protects the wait below, which returns only for a new emission: a signal sent from
    // inside start() would leave it waiting the full 20 seconds.
    EXPECT_EQ(finished.count(), 0) << "the answer must come from the event loop";
    EXPECT_TRUE(finished.wait(20000)) << "the probe never finished";
    EXPECT_TRUE(probe.is_done());
    return probe.result();
}

TEST(FirewallProbeRun, AsksTheToolsThatAreInstalled) {
    {
        // A finished search that met no tool must report None, which is distinct from NotChecked.
        ToolBox box;  // nothing installed at all
        EXPECT_EQ(run_probe(box.setup()), LinuxFirewall::None);
    }
    {
        ToolBox box;
        box.tool("firewall-cmd", R"([ "$1" = --state ] && echo running)");
        EXPECT_EQ(run_probe(box.setup()), LinuxFirewall::Firewalld);
    }
    {
        ToolBox box;  // an ordinary user: ufw refuses, its configuration says enabled
        box.tool("ufw", "echo 'ERROR: You need to be root to run this script' >&2; exit 1");
        QFile conf(box.dir.filePath("ufw.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("ENABLED=yes\n");
        conf.close();
        EXPECT_EQ(run_probe(box.setup()), LinuxFirewall::Ufw);
    }
    {
        ToolBox box;
        // nft is present but refuses, so the ruleset stays unknown and the answer of systemctl
        // decides.
        box.tool("nft", "echo 'Operation not permitted' >&2; exit 1");
        box.tool("systemctl", R"([ "$1 $2" = "is-active nftables" ] && echo active)");
        EXPECT_EQ(run_probe(box.setup()), LinuxFirewall::Nftables);
    }
}

TEST(FirewallProbeRun, AToolThatHangsCountsAsAbsent) {
    ToolBox box;
    // exec replaces the shell with sleep, so killing the child ends the sleep itself and leaves no
    // orphan running for a minute.
    box.tool("firewall-cmd", "exec sleep 60");
    box.tool("systemctl", R"([ "$1 $2" = "is-active nftables" ] && echo active)");
    // The limit of 300 ms cuts off the 60-second sleep, and Nftables as the result shows that the
    // other tools' answers still count after one timed out. Waiting for the sleep to end would
    // exceed the 20 seconds run_probe allows.
    EXPECT_EQ(run_probe(box.setup(/*time_limit_ms=*/300)), LinuxFirewall::Nftables);
}

TEST(FirewallProbeRun, DestroyedWhileAToolRuns) {
    ToolBox box;
    box.tool("firewall-cmd", "exec sleep 60");
    // Held by pointer so that the probe can be destroyed in the middle of the test, while the spy
    // lives on and its count can still be read.
    auto probe = std::make_unique<FirewallProbe>(box.setup());
    QSignalSpy finished(probe.get(), &FirewallProbe::finished);
    probe->start();
    QCoreApplication::processEvents();
    probe.reset();  // kills the child; nothing reports afterwards
    // Gives anything still queued a chance to arrive before the count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 0);
}

}  // namespace
