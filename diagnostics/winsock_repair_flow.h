#pragma once

// The Winsock repair's sequence and result texts, apart from the Windows calls and the
// question box, which the window hands in.

#include <QString>

#include <functional>

struct WinsockRepairSteps {
    // Starts "netsh winsock reset" elevated; the value ShellExecuteW returned (> 32: started).
    std::function<long long()> launch_reset;
    // Asks whether to reboot now; true for Yes.
    std::function<bool()> confirm_reboot;
    // Runs the shutdown command and waits for it to return.
    std::function<void()> reboot;
};

// Runs the steps and gives the final text for winsock_result. A step that throws ends the
// repair with the error text.
QString run_winsock_repair(const WinsockRepairSteps& steps);
