#pragma once

// Asks the Linux firewall tools which of them is active, without blocking: each tool
// runs as a child process with a time limit, and the answer arrives as a signal.

#include "diagnostics/firewall_advice.h"

#include <QObject>
#include <QStringList>

class FirewallProbe : public QObject {
    Q_OBJECT

public:
    struct Setup {
        QStringList search_dirs;  // where the tools are looked for
        QString ufw_conf_path;
        int time_limit_ms = 3000;  // per tool; one that takes longer counts as absent
    };

    // PATH plus the sbin directories, which an ordinary user's PATH often lacks; the
    // system's ufw configuration.
    static Setup system_setup();

    explicit FirewallProbe(Setup setup, QObject* parent = nullptr);
    ~FirewallProbe() override;

    // GUI thread; returns at once. finished follows from the event loop, also when no
    // tool is installed.
    void start();

    bool is_done() const { return done_; }
    LinuxFirewall result() const { return result_; }
    const FirewallProbeAnswers& answers() const { return answers_; }

signals:
    void finished(LinuxFirewall firewall);

private:
    void ask(ToolAnswer* answer, const QString& tool, const QStringList& arguments);
    void one_done();
    void finish();

    Setup setup_;
    FirewallProbeAnswers answers_;
    int pending_ = 0;
    bool started_ = false;
    bool done_ = false;
    LinuxFirewall result_ = LinuxFirewall::NotChecked;
};
