// Resource ids of the operator window: dialogs, controls, strings, icon, bitmap, menu command.
#pragma once

namespace tolvane::res {

// The platform's own command ids; windows.h has them already, as macros of the same values.
#ifndef IDOK
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
#endif
inline constexpr int IDC_STATIC = -1;

inline constexpr int IDD_ABOUT = 100;
inline constexpr int IDS_ABOUT_MENU = 101;
inline constexpr int IDD_MAIN = 102;
inline constexpr int IDS_SOCKET_INIT_FAILED = 103;
inline constexpr int IDI_APP = 128;
inline constexpr int IDB_LOGO = 129;

inline constexpr int IDC_FIRMWARE_PATH = 1000;
inline constexpr int IDC_BROWSE = 1001;
inline constexpr int IDC_INSTRUMENT_ADDRESS = 1002;
inline constexpr int IDC_UPGRADE = 1003;
inline constexpr int IDC_EXIT = 1004;
inline constexpr int IDC_MESSAGES = 1005;
inline constexpr int IDC_CLEAR_MESSAGES = 1008;

inline constexpr unsigned IDM_ABOUT = 0x10;

}  // namespace tolvane::res
