// The dialog templates of the operator window: every control's place and size in dialog units,
// its text and its styles, in tab order. The layout lives here and nowhere else: the Qt window
// builds itself from these tables, and the Windows resource script's templates are generated from
// them at build time (res/generator).
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "res/resource.h"

namespace tolvane::res {

enum class ControlKind { kStaticText, kEdit, kPushButton, kIpAddress, kBitmap, kIcon };

// The styles the window tells apart.
enum ControlStyle : unsigned {
  kGroup = 1u << 0,
  kTabStop = 1u << 1,
  kBorder = 1u << 2,
  kMultiLine = 1u << 3,  // with kAutoHScroll: one visible line that scrolls sideways
  kAutoHScroll = 1u << 4,
  kAutoVScroll = 1u << 5,
  kReadOnly = 1u << 6,
  kNumber = 1u << 7,
  kVScroll = 1u << 8,
  kDefaultButton = 1u << 9,
  kSunkenFrame = 1u << 10,  // the modal-frame extended style
};

struct DialogControl {
  int id;
  ControlKind kind;
  std::string_view text;
  int x, y, width, height;  // dialog units
  unsigned style;
  int image = 0;  // icon or bitmap id for pictures
};

enum class DialogKind {
  kMainWindow,  // visible at once, a minimise box and a task-bar button of its own
  kDialogBox,   // a box owned by the main window
};

struct DialogTemplate {
  int id;
  DialogKind kind;
  int width, height;  // client area, dialog units
  std::string_view caption;
  std::string_view font_face;
  int font_points;
  std::span<const DialogControl> controls;  // in tab order
};

inline constexpr std::string_view kDialogFontFace = "MS Sans Serif";
inline constexpr int kDialogFontPoints = 8;

inline constexpr DialogControl kMainControls[] = {
    {IDC_STATIC, ControlKind::kStaticText, "Firmware  Pathname", 7, 44, 65, 8, kGroup},
    {IDC_FIRMWARE_PATH, ControlKind::kEdit, "", 7, 58, 155, 15,
     kMultiLine | kAutoHScroll | kBorder | kTabStop},
    {IDC_BROWSE, ControlKind::kPushButton, "&Browse", 167, 58, 50, 14, kTabStop},
    {IDC_STATIC, ControlKind::kStaticText, "IP Address of  Instrument", 7, 86, 80, 8, kGroup},
    {IDC_INSTRUMENT_ADDRESS, ControlKind::kIpAddress, "IPAddress1", 7, 99, 100, 15, kTabStop},
    {IDC_UPGRADE, ControlKind::kPushButton, "&Upgrade", 168, 97, 50, 14, kTabStop},
    {IDC_EXIT, ControlKind::kPushButton, "&Exit", 168, 129, 50, 14, kTabStop},
    {IDC_MESSAGES, ControlKind::kEdit, "", 7, 160, 211, 76,
     kMultiLine | kAutoVScroll | kReadOnly | kNumber | kVScroll | kBorder | kTabStop |
         kSunkenFrame},
    {IDC_CLEAR_MESSAGES, ControlKind::kPushButton, "&Clear Messages", 30, 130, 54, 14, kTabStop},
    {IDC_STATIC, ControlKind::kBitmap, "", 7, 6, 70, 21, 0, IDB_LOGO},
};

inline constexpr DialogTemplate kMainDialog{.id = IDD_MAIN,
                                            .kind = DialogKind::kMainWindow,
                                            .width = 226,
                                            .height = 242,
                                            .caption = "TQX318 FIRMWARE UPGRADE UTILITY",
                                            .font_face = kDialogFontFace,
                                            .font_points = kDialogFontPoints,
                                            .controls = kMainControls};

inline constexpr DialogControl kAboutControls[] = {
    {IDC_STATIC, ControlKind::kIcon, "", 11, 17, 20, 20, 0, IDI_APP},
    {IDC_STATIC, ControlKind::kStaticText, "Tolvane Version 1.0", 40, 10, 119, 8, 0},
    {IDC_STATIC, ControlKind::kStaticText, "TQX318 Firmware Upgrade Utility", 40, 25, 119, 8, 0},
    {IDOK, ControlKind::kPushButton, "OK", 178, 7, 50, 14, kDefaultButton | kGroup | kTabStop},
};

inline constexpr DialogTemplate kAboutDialog{.id = IDD_ABOUT,
                                             .kind = DialogKind::kDialogBox,
                                             .width = 235,
                                             .height = 55,
                                             .caption = "About Tolvane",
                                             .font_face = kDialogFontFace,
                                             .font_points = kDialogFontPoints,
                                             .controls = kAboutControls};

// Where the pictures live in the window's embedded resources (drawn by scripts/draw-images).
// The application icon (icon group 128) at 32 and 16 pixels, and at 64 so that it stays sharp
// on a screen at 200%.
inline constexpr std::array<std::string_view, 3> kIconFiles = {
    ":/tolvane/app-32.png", ":/tolvane/app-16.png", ":/tolvane/app-64.png"};
// The logo (bitmap 129), and the same drawn twice the size for a screen at 200%.
inline constexpr std::string_view kLogoBitmap = ":/tolvane/logo.png";
inline constexpr std::string_view kLogoBitmap2x = ":/tolvane/logo@2x.png";

}  // namespace tolvane::res
