/*
 * Runs the current gtest case again in a child copy of the test binary, started by unshare in
 * fresh namespaces, and turns the child's exit and printed summary into the outer verdict. A
 * variable set in the child's environment alone tells the two runs apart and keeps the inner one
 * from starting another. A trial unshare comes first, so that a host that refuses namespaces gives
 * a skip, not a failure.
 */
#include "tests/support/netns_sandbox.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <iostream>

#include <gtest/gtest.h>

namespace testing_support {

namespace {

const char* const SANDBOX_VARIABLE = "VOSTREL_NETNS_SANDBOX";
const QStringList UNSHARE_ARGS{"--user", "--map-root-user", "--net", "--uts"};

}  // namespace

bool in_netns_sandbox() { return qEnvironmentVariable(SANDBOX_VARIABLE) == QLatin1String("1"); }

QString run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000)) return program + QStringLiteral(": ") + p.errorString();
    // On this path the tool is still running; QProcess's destructor kills it.
    if (!p.waitForFinished(30000)) return program + QStringLiteral(" ") + args.join(' ') + QStringLiteral(": hangs");
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return program + QStringLiteral(" ") + args.join(' ') + QStringLiteral(": ") +
               QString::fromLocal8Bit(p.readAll()).trimmed();
    }
    return {};
}

void run_case_in_netns_sandbox(int timeout_ms) {
    const QString probe = run_tool(QStringLiteral("unshare"), UNSHARE_ARGS + QStringList{"true"});
    if (!probe.isEmpty()) {
        GTEST_SKIP() << "cannot make user, network and UTS namespaces here (" << probe.toStdString()
                     << "); this case needs them";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Selects a single case, for example --gtest_filter=Routes.Adds, which the "1 test" matches
    // below depend on.
    const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());

    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(SANDBOX_VARIABLE), QStringLiteral("1"));
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(QStringLiteral("unshare"),
                UNSHARE_ARGS + QStringList{"--", QCoreApplication::applicationFilePath(), filter});
    ASSERT_TRUE(inner.waitForStarted(10000)) << inner.errorString().toStdString();
    const bool ended = inner.waitForFinished(timeout_ms);
    if (!ended) inner.kill();
    // After a kill this reaps the child, so its last output can be read.
    inner.waitForFinished(10000);
    const QByteArray output = inner.readAll();
    std::cout << output.constData() << std::flush;
    ASSERT_TRUE(ended) << "the sandboxed case did not end within " << timeout_ms / 1000 << " s";
    // A skipped case also exits with 0, so this has to come before the exit checks.
    if (output.contains("[  SKIPPED ] 1 test")) GTEST_SKIP() << "skipped inside the sandbox (see its output above)";
    EXPECT_EQ(inner.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(inner.exitCode(), 0);
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << "the sandboxed case did not pass (see its output above)";
}

}  // namespace testing_support
