/*
 * Takes the user through launching the reset, the reboot question and the reboot, each a function
 * handed in by the caller, and returns one closing text for whichever step ended the sequence.
 */
#include "diagnostics/winsock_repair_flow.h"

#include <exception>

QString run_winsock_repair(const WinsockRepairSteps& steps) {
    try {
        const long long result = steps.launch_reset();
        if (result <= 32) {
            return QStringLiteral(
                       "❌  Failed to launch elevated command (code %1).  Run manually as Admin: netsh winsock reset")
                .arg(result);
        }
        if (!steps.confirm_reboot()) {
            return QStringLiteral("✅  Winsock reset complete — remember to reboot before retrying.");
        }
        // Runs only after a Yes; if it throws, the error text replaces the reboot notice.
        steps.reboot();
        return QStringLiteral("Rebooting in 10 seconds… Save your work!");
    } catch (const std::exception& failure) {
        return QStringLiteral("❌  Error: %1\nRun manually as Admin: netsh winsock reset")
            .arg(QString::fromLocal8Bit(failure.what()));
    }
}
