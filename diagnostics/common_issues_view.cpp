/*
 * Renders the Common Issues page at construction, on each show and when the firewall probe
 * answers.
 */
#include "diagnostics/common_issues_view.h"

#include "diagnostics/firewall_probe.h"

CommonIssuesView::CommonIssuesView(std::function<int()> listen_port, QWidget* parent)
    : QTextEdit(parent), listen_port_(std::move(listen_port)) {
    setReadOnly(true);
    // This already calls listen_port_, so the callable must be set and usable during construction;
    // an empty one throws.
    render();
}

void CommonIssuesView::showEvent(QShowEvent* event) {
    QTextEdit::showEvent(event);
    if (host_platform() == HostPlatform::Linux && !probe_) {
        // probe_ stays set after the answer, so later shows do not ask again.
        probe_ = new FirewallProbe(FirewallProbe::system_setup(), this);
        connect(probe_, &FirewallProbe::finished, this, [this](LinuxFirewall found) {
            firewall_ = found;
            render();
            emit firewall_found(found);
        });
        probe_->start();
    }
    render();
}

void CommonIssuesView::render() {
    const QString html = common_issues_html(host_platform(), firewall_, listen_port_());
    // Setting the same text again would only throw away the reader's scroll position.
    if (html == shown_) return;
    shown_ = html;
    setHtml(html);
}
