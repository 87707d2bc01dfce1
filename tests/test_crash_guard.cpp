// The crash guard, exercised in child processes that fail on purpose.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Each test runs a helper program in a mode that throws, raises a fatal signal or exits normally,
// then judges it from outside by exit status, output and the report file. The fixture's temporary
// directory becomes the child's HOME, which is where the report is expected. Tests that run two
// children share that directory, so the second run meets the first one's report.
struct ChildRun {
    int exit_code;
    QProcess::ExitStatus status;
    QString out;
    QString err;
};

// The child inherits this environment except for HOME and the offscreen Qt platform, which needs
// no display. A child still running after 30 s fails the test without stopping it, so the result
// is returned regardless.
ChildRun run_child(const QString& mode, const QString& home) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(CRASH_CHILD_PATH), {mode});
    EXPECT_TRUE(p.waitForFinished(30000)) << "child did not end";
    return {p.exitCode(), p.exitStatus(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// A missing report reads as an empty string, so the checks for expected text fail on it.
QString read(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

class CrashGuard : public ::testing::Test {
protected:
    QTemporaryDir home_;
    QString report() const { return home_.filePath("Vostrel_crash.log"); }
};

TEST_F(CrashGuard, UncaughtExceptionWritesReportShowsBoxAndFails) {
    const ChildRun r = run_child("throw", home_.path());
    // Either a death by signal or a nonzero exit code counts as failure here.
    EXPECT_TRUE(r.status == QProcess::CrashExit || r.exit_code != 0);
    const QString text = read(report());
    EXPECT_TRUE(text.contains("Kind: std::runtime_error")) << text.toStdString();
    EXPECT_TRUE(text.contains("Message: deliberate failure for the test"));
    EXPECT_TRUE(text.contains("#1 ")) << "no stack trace";
    EXPECT_TRUE(r.out.contains("BOX TITLE: Vostrel — Fatal Error")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("BOX TEXT: The application crashed:\n\ndeliberate failure for the test\n\nDetails saved "
                               "to:\n" +
                               report()))
        << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("deliberate failure for the test"));
}

TEST_F(CrashGuard, FatalSignalWritesReportAndFails) {
    const ChildRun r = run_child("segv", home_.path());
    EXPECT_EQ(r.status, QProcess::CrashExit);
    const QString text = read(report());
    EXPECT_TRUE(text.contains("Kind: fatal signal SIGSEGV")) << text.toStdString();
    EXPECT_TRUE(text.contains("Message: Segmentation fault"));
    // At least seven line breaks are needed; six would fail.
    EXPECT_TRUE(text.count('\n') > 6) << "no stack trace";
}

TEST_F(CrashGuard, SecondCrashReplacesTheFirstReport) {
    run_child("throw", home_.path());
    // Without this check, the final EXPECT_FALSE could pass because no first report was ever
    // written.
    ASSERT_TRUE(read(report()).contains("std::runtime_error"));
    run_child("segv", home_.path());
    const QString text = read(report());
    EXPECT_TRUE(text.contains("SIGSEGV"));
    EXPECT_FALSE(text.contains("std::runtime_error"));
}

TEST_F(CrashGuard, NormalExitLeavesAnEarlierReportUntouched) {
    {
        // The inner scope closes the file, flushing the text to disk before the child starts.
        QFile f(report());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier report");
    }
    const ChildRun r = run_child("ok", home_.path());
    EXPECT_EQ(r.status, QProcess::NormalExit);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read(report()), "earlier report");
}

}  // namespace
