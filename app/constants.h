/*
 * Fixes the program's names, default port and tab numbers, which must match the order of the tabs.
 */
#pragma once

inline constexpr char APP_NAME[] = "Vostrel";
inline constexpr char ORG_NAME[] = "Quorvane";
inline constexpr int DEFAULT_PORT = 8765;

// Indices of the main window's tabs.
inline constexpr int TAB_CONNECTION = 0;
inline constexpr int TAB_MEETING = 1;
inline constexpr int TAB_CHAT = 2;
inline constexpr int TAB_DIAGNOSTICS = 3;
