#pragma once

// The two Windows calls of the Winsock repair. Windows only: elsewhere the repair is not
// offered, and nothing here exists.

#ifdef _WIN32

// Starts "netsh winsock reset" elevated through ShellExecuteW's "runas" verb, so Windows
// shows its UAC prompt first. Does not wait for netsh. Returns ShellExecuteW's value:
// greater than 32 when netsh was started, 32 or less when it was not (a declined prompt
// included).
long long launch_elevated_winsock_reset();

// Runs "shutdown /r /t 10 /c …" (restart in 10 seconds) and waits until it returns; its exit
// status is ignored. Throws std::runtime_error when the command cannot be started.
void schedule_winsock_reboot();

#endif
