#include "diagnostics/firewall_probe.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTimer>

FirewallProbe::Setup FirewallProbe::system_setup() {
    Setup setup;
    setup.search_dirs = qEnvironmentVariable("PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        if (!setup.search_dirs.contains(QLatin1String(dir))) setup.search_dirs << QString::fromLatin1(dir);
    }
    setup.ufw_conf_path = QStringLiteral("/etc/ufw/ufw.conf");
    return setup;
}

FirewallProbe::FirewallProbe(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {}

FirewallProbe::~FirewallProbe() {
    // The children die with us; none of them may report into a half-destroyed probe.
    for (QProcess* process : findChildren<QProcess*>()) {
        disconnect(process, nullptr, this, nullptr);
        process->kill();
    }
}

void FirewallProbe::start() {
    if (started_) return;
    started_ = true;
    QFile conf(setup_.ufw_conf_path);
    if (conf.open(QIODevice::ReadOnly)) answers_.ufw_conf = QString::fromUtf8(conf.read(64 * 1024));

    // Counted up front so that a tool finishing early cannot end the probe before the
    // others have started.
    pending_ = 1;
    ask(&answers_.ufw_status, QStringLiteral("ufw"), {QStringLiteral("status")});
    ask(&answers_.firewalld_state, QStringLiteral("firewall-cmd"), {QStringLiteral("--state")});
    ask(&answers_.nft_ruleset, QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")});
    ask(&answers_.nftables_service, QStringLiteral("systemctl"),
        {QStringLiteral("is-active"), QStringLiteral("nftables")});
    // Through the event loop even when nothing was started: finished never comes from
    // inside start().
    QMetaObject::invokeMethod(this, &FirewallProbe::one_done, Qt::QueuedConnection);
}

void FirewallProbe::ask(ToolAnswer* answer, const QString& tool, const QStringList& arguments) {
    const QString program = QStandardPaths::findExecutable(tool, setup_.search_dirs);
    if (program.isEmpty()) return;  // not installed: not active

    auto* process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));  // the answers are matched in English
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    ++pending_;

    connect(process, &QProcess::finished, this, [this, process, answer](int exit_code, QProcess::ExitStatus status) {
        answer->started = status == QProcess::NormalExit;
        answer->exit_code = exit_code;
        answer->output = QString::fromLocal8Bit(process->readAll());
        process->deleteLater();
        one_done();
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // Only a failed start ends without finished.
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        one_done();
    });
    // A tool that hangs (a firewall daemon that does not answer) is killed; its answer
    // then counts as absent.
    QTimer::singleShot(setup_.time_limit_ms, process, [process] { process->kill(); });
    process->start(program, arguments);
}

void FirewallProbe::one_done() {
    if (--pending_ == 0) finish();
}

void FirewallProbe::finish() {
    done_ = true;
    result_ = choose_linux_firewall(answers_);
    emit finished(result_);
}
