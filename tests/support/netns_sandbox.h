#pragma once

// Runs a test case in user, network and UTS namespaces of its own, so that it can make
// interfaces, addresses and routes (and a host name) without touching the machine's.
// The case calls run_case_in_netns_sandbox() first; outside the sandbox that runs the
// same case again inside one and takes over its verdict:
//
//     if (!in_netns_sandbox()) return run_case_in_netns_sandbox(60000);

#include <QString>
#include <QStringList>

namespace testing_support {

// True inside the sandbox.
bool in_netns_sandbox();

// Outside the sandbox: runs the current test case again inside one (its output passed
// through), and skips it where the namespaces cannot be made.
void run_case_in_netns_sandbox(int timeout_ms);

// Runs a tool to its end; empty when it succeeded, else what went wrong.
QString run_tool(const QString& program, const QStringList& args);

}  // namespace testing_support
