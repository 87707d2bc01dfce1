#pragma once

#include "diagnostics/firewall_advice.h"

#include <QTextEdit>

#include <functional>

class FirewallProbe;

// The Diagnostics tab's read-only "Common Issues" text for this platform. On Linux it
// asks which firewall is active the first time it is shown (never while the window is
// being built) and then advises for that firewall; each time it is shown it names the
// port we listen on now.
class CommonIssuesView : public QTextEdit {
    Q_OBJECT

public:
    CommonIssuesView(std::function<int()> listen_port, QWidget* parent = nullptr);

    LinuxFirewall firewall() const { return firewall_; }

signals:
    void firewall_found(LinuxFirewall firewall);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();

    std::function<int()> listen_port_;
    LinuxFirewall firewall_ = LinuxFirewall::NotChecked;
    FirewallProbe* probe_ = nullptr;
    QString shown_;
};
