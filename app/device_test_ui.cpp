// The device tests as the user starts them: one Test button per device, each showing
// its result in a box, and the File menu's test of all three in one box.

#include "app/vostrel.h"
#include "devices/hardware_manager.h"

#include <QMessageBox>
#include <QStringList>

namespace {

QString result_mark(bool ok) { return ok ? QStringLiteral("✅") : QStringLiteral("❌"); }

QString result_text(const std::pair<bool, QString>& result) {
    return QStringLiteral("%1  %2").arg(result_mark(result.first), result.second);
}

}  // namespace

void Vostrel::test_camera() {
    QMessageBox::information(this, QStringLiteral("Camera Test"), result_text(hw_manager->test_camera()));
}

void Vostrel::test_microphone() {
    QMessageBox::information(this, QStringLiteral("Microphone Test"), result_text(hw_manager->test_microphone()));
}

void Vostrel::test_speaker() {
    QMessageBox::information(this, QStringLiteral("Speaker Test"), result_text(hw_manager->test_speaker()));
}

void Vostrel::test_all_hardware() {
    // The heading carries its own line break, so an empty line follows it.
    QStringList lines{QStringLiteral("Hardware Test Results:\n")};
    const auto add = [&lines](const QString& label, const std::pair<bool, QString>& result) {
        lines.append(QStringLiteral("%1  %2: %3").arg(result_mark(result.first), label, result.second));
    };
    // Each test runs whatever the one before gave.
    add(QStringLiteral("Camera"), hw_manager->test_camera());
    add(QStringLiteral("Microphone"), hw_manager->test_microphone());
    add(QStringLiteral("Speaker"), hw_manager->test_speaker());
    QMessageBox::information(this, QStringLiteral("Hardware Test"), lines.join(QLatin1Char('\n')));
}
