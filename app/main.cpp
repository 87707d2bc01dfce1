/*
 * Runs vostrel::main under the crash guard and returns its exit status.
 */
#include "app/crash_guard.h"
#include "app/vostrel_main.h"

int main(int argc, char** argv) { return run_guarded(argc, argv, vostrel::main); }
