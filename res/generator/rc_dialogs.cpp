// Writes the window's resources that carry ids, as the Windows resource compiler reads them: the
// icon, the logo, the dialog templates and the string table, all from res/dialogs.h,
// res/resource.h and res/strings.h, where they are written once. The build runs it on the
// machine that builds, whatever system the window is built for.
//
//   rc_dialogs OUTPUT.rc
#include <cstdio>
#include <fstream>
#include <string>

#include "res/dialogs.h"
#include "res/strings.h"

namespace {

using namespace tolvane::res;

// "OR"s the names of the styles whose flags are set, in the order given.
std::string Styles(unsigned flags, std::initializer_list<std::pair<unsigned, const char*>> names,
                   std::string styles) {
  for (const auto& [flag, name] : names) {
    if (flags & flag) styles += std::string(styles.empty() ? "" : " | ") + name;
  }
  return styles;
}

// A text as the resource compiler reads it: quotes doubled.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string Control(const DialogControl& control) {
  std::string class_name, styles, text = Quoted(control.text);
  switch (control.kind) {
    case ControlKind::kStaticText:
      class_name = "Static";
      styles = "SS_LEFT";
      break;
    case ControlKind::kBitmap:
    case ControlKind::kIcon:
      class_name = "Static";
      styles = control.kind == ControlKind::kBitmap ? "SS_BITMAP" : "SS_ICON";
      text = std::to_string(control.image);
      break;
    case ControlKind::kEdit:
      class_name = "Edit";
      break;
    case ControlKind::kPushButton:
      class_name = "Button";
      styles = control.style & kDefaultButton ? "BS_DEFPUSHBUTTON" : "BS_PUSHBUTTON";
      break;
    case ControlKind::kIpAddress:
      class_name = "SysIPAddress32";
      break;
  }
  styles = Styles(control.style,
                  {{kMultiLine, "ES_MULTILINE"},
                   {kAutoHScroll, "ES_AUTOHSCROLL"},
                   {kAutoVScroll, "ES_AUTOVSCROLL"},
                   {kReadOnly, "ES_READONLY"},
                   {kNumber, "ES_NUMBER"},
                   {kVScroll, "WS_VSCROLL"},
                   {kBorder, "WS_BORDER"},
                   {kGroup, "WS_GROUP"},
                   {kTabStop, "WS_TABSTOP"}},
                  styles);
  std::string line = "  CONTROL " + text + ", " + std::to_string(control.id) + ", " +
                     Quoted(class_name) + ", " + (styles.empty() ? "0" : styles) + ", " +
                     std::to_string(control.x) + ", " + std::to_string(control.y) + ", " +
                     std::to_string(control.width) + ", " + std::to_string(control.height);
  if (control.style & kSunkenFrame) line += ", WS_EX_DLGMODALFRAME";
  return line + "\n";
}

std::string Dialog(const DialogTemplate& dialog) {
  const bool main = dialog.kind == DialogKind::kMainWindow;
  std::string text = std::to_string(dialog.id) + " DIALOGEX 0, 0, " + std::to_string(dialog.width) +
                     ", " + std::to_string(dialog.height) + "\n";
  text += main ? "STYLE DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION | "
                 "WS_SYSMENU | WS_MINIMIZEBOX\nEXSTYLE WS_EX_APPWINDOW\n"
               : "STYLE DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU\n";
  text += "CAPTION " + Quoted(dialog.caption) + "\n";
  text += "FONT " + std::to_string(dialog.font_points) + ", " + Quoted(dialog.font_face) +
          ", 0, 0, 0x0\nBEGIN\n";
  for (const DialogControl& control : dialog.controls) text += Control(control);
  return text + "END\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rc_dialogs OUTPUT.rc\n");
    return 64;
  }
  std::string text =
      "// Written by rc_dialogs from res/dialogs.h, res/resource.h and res/strings.h.\n\n";
  text += std::to_string(IDI_APP) + " ICON \"app.ico\"\n";
  text += std::to_string(IDB_LOGO) + " BITMAP \"logo.bmp\"\n\n";
  text += Dialog(kMainDialog) + Dialog(kAboutDialog);
  text += "STRINGTABLE\nBEGIN\n";
  for (const int id : {IDS_ABOUT_MENU, IDS_SOCKET_INIT_FAILED}) {
    text += "  " + std::to_string(id) + " " + Quoted(LoadString(id)) + "\n";
  }
  text += "END\n";
  std::ofstream out(argv[1], std::ios::binary);
  out << text;
  return out.flush() ? 0 : 1;
}
