// The operator window on Windows, driven as an operator would drive it: the dialog runs modally
// on a window thread of its own, the test thread sends it the messages that clicks and keys make
// and reads back what the controls and boxes show.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "res/dialogs.h"
#include "tests/support/journal.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/scripted_sockets.h"
#include "tests/support/temp_files.h"
#include "ui/Tolvane.h"
#include "ui/win32/DialogLink.h"
#include "ui/win32/TaskbarProgress.h"
#include "ui/win32/Tolvane.h"
#include "ui/win32/TolvaneDlg.h"

using namespace tolvane::testing;
using tolvane::PlatformSocketLayer;
using tolvane::ui::CUpgradeApp;
using tolvane::ui::CUpgradeDlg;
using tolvane::ui::TaskbarProgress;
using tolvane::ui::UpgradeDialog;
using tolvane::ui::UpgradeTarget;

namespace {

// Every box is captioned with the executable's name: this program's.
constexpr char kCaption[] = "TolvaneWindowTest";
constexpr char kMainCaption[] = "TQX318 FIRMWARE UPGRADE UTILITY";

// Polls `done` on the test thread every 10 ms and gives up after 20 seconds. It returns false only
// on that timeout, so callers wrap it in ASSERT or EXPECT to turn a hang into a failure.
template <typename Condition>
bool WaitFor(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::Sleep(10);
  }
  return true;
}

// Sizes the buffer one past the reported length for the terminator, then cuts it to the count
// GetWindowTextA actually copied. For "kept.bin" the buffer is 9 chars and ends at 8.
std::string Text(HWND window) {
  std::string text(static_cast<std::size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// A 64-char buffer is enough for the class names compared here, such as "#32770", "Static" and
// "Edit".
std::string ClassName(HWND window) {
  char name[64] = {};
  ::GetClassNameA(window, name, sizeof name);
  return name;
}

// A visible dialog window of `thread` other than `except`, with `caption` when one is given.
HWND FindThreadDialog(DWORD thread, HWND except, const std::string& caption = {}) {
  // The enumeration callback is a captureless lambda, so it can convert to a plain callback
  // pointer. Its state travels through the LPARAM as a pointer to this struct. `caption` is a
  // reference, which is fine because the struct never outlives the call.
  struct Search {
    HWND except;
    const std::string& caption;
    HWND found = nullptr;
  } search{except, caption};
  ::EnumThreadWindows(
      thread,
      [](HWND window, LPARAM context) -> BOOL {
        // Skips `except`, hidden windows, windows not of the system dialog class "#32770" and,
        // when a caption is given, windows with another caption. The first window left stops the
        // enumeration by returning FALSE.
        auto& wanted = *reinterpret_cast<Search*>(context);
        if (window == wanted.except || !::IsWindowVisible(window) ||
            ClassName(window) != "#32770" ||
            (!wanted.caption.empty() && Text(window) != wanted.caption)) {
          return TRUE;
        }
        wanted.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// EnumChildWindows also visits grandchildren, so for the address control this yields its inner
// fields, and for a dialog every nested control.
std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  ::EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  return children;
}

// A message box as the operator sees it.
struct Box {
  HWND window = nullptr;
  std::string caption, text;
  HWND owner = nullptr;
  bool exclamation = false;
};

Box ReadBox(HWND window) {
  // The caption comes from the window text, and the owner is the window the box is modal to. The
  // body text is filled in next from the box's text control.
  Box box{window, Text(window), {}, ::GetWindow(window, GW_OWNER)};
  char text[512] = {};
  ::GetDlgItemTextA(window, 0xFFFF, text, sizeof text);  // a message box's text control
  box.text = text;
  // The exclamation mark is recognised by comparing each static's icon handle with the shared
  // system exclamation icon loaded here. No text of the box is involved.
  const HICON exclamation = ::LoadIconA(nullptr, IDI_EXCLAMATION);
  for (const HWND child : Children(window)) {
    if (ClassName(child) == "Static" &&
        ::SendMessageA(child, STM_GETICON, 0, 0) == reinterpret_cast<LRESULT>(exclamation)) {
      box.exclamation = true;
    }
  }
  return box;
}

// Sends one key press to `control` through the window thread's dialog loop, as the keyboard
// would.
void PressKey(HWND control, WORD key) {
  // The lParam carries a repeat count of 1 and the scan code in bits 16 to 23. The key-up also
  // sets bits 30 and 31, the previous-state and transition flags. Posting, rather than sending,
  // lets the window thread's dialog loop see the keys first, as it does for real keystrokes.
  const auto scan = static_cast<LPARAM>(::MapVirtualKeyA(key, MAPVK_VK_TO_VSC));
  ::PostMessageA(control, WM_KEYDOWN, key, 1 | scan << 16);
  ::PostMessageA(control, WM_KEYUP, key, 1 | scan << 16 | 3LL << 30);
}

// Runs the dialog modally on `window_thread_` while the test thread drives it. The test thread
// only posts or sends messages and reads window state. `dialog_` is found once by caption in Open;
// `result_` is read only after the thread has been joined.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails early when no display is configured, since no window could be created or found without
    // one.
    ASSERT_TRUE(::GetEnvironmentVariableA("DISPLAY", nullptr, 0) > 0)
        << "the window needs a display: run the tests through scripts/test-windows";
    // The socket layer must start without error here, before any dialog built on it tries to
    // connect.
    ASSERT_FALSE(PlatformSocketLayer().Start());
  }

  void Open(UpgradeTarget target = {}) {
    // `target` is copied into the thread. DoModal blocks that thread until the dialog ends, and
    // its return value becomes `result_`.
    window_thread_ = std::thread([this, target] {
      thread_id_ = ::GetCurrentThreadId();
      CUpgradeDlg dlg(nullptr, target);
      result_ = dlg.DoModal();
    });
    // `thread_id_` is written by the window thread, so this first waits for it to be nonzero. It
    // then waits for the main dialog, found by caption on that thread, and stores it in `dialog_`
    // as a side effect of the condition.
    ASSERT_TRUE(WaitFor([&] {
      return thread_id_ != 0 &&
             (dialog_ = FindThreadDialog(thread_id_, nullptr, kMainCaption)) != nullptr;
    })) << "the main dialog did not appear";
  }

  // Does nothing when no dialog was opened or Result has already joined the thread. Each leftover
  // box is cancelled with a synchronous send until none remains, because a box still up would
  // otherwise keep the dialog's IDCANCEL from ending it.
  void TearDown() override {
    if (!window_thread_.joinable()) return;
    // Whatever box is still up goes first, then the dialog.
    while (const HWND box = FindThreadDialog(thread_id_, dialog_)) {
      ::SendMessageA(box, WM_COMMAND, IDCANCEL, 0);
    }
    ::PostMessageA(dialog_, WM_COMMAND, IDCANCEL, 0);
    window_thread_.join();
  }

  // Waits for the dialog to end and returns its result.
  INT_PTR Result() {
    // Blocks until DoModal returns. Afterwards the thread is no longer joinable, so TearDown skips
    // its clean-up.
    window_thread_.join();
    return result_;
  }

  HWND Item(int id) const { return ::GetDlgItem(dialog_, id); }
  // Posts the same WM_COMMAND a real click produces: the id, a BN_CLICKED notification and the
  // control's handle. Because it is posted, the effect shows up later, which is why tests wait on
  // what follows.
  void Click(int id) const {
    ::PostMessageA(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(Item(id)));
  }
  // With lParam TRUE, WM_NEXTDLGCTL takes wParam as the control to focus, so the dialog manager
  // moves the focus as Tab would.
  void Focus(int id) const {
    ::PostMessageA(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(id)), TRUE);
  }

  // Control 1000 is the firmware path edit and 1005 is the message log, as the tests below use
  // them.
  std::string Path() const { return Text(Item(1000)); }
  std::string Log() const { return Text(Item(1005)); }
  void SetPath(const std::string& path) const { ::SetWindowTextA(Item(1000), path.c_str()); }

  // The address control's four fields, left to right, as the operator types them.
  std::vector<HWND> AddressFields() const {
    std::vector<HWND> fields = Children(Item(1002));
    // Fields are sorted by their left screen edge, so index 0 is the leftmost field whatever order
    // EnumChildWindows gave them in.
    std::sort(fields.begin(), fields.end(), [](HWND a, HWND b) {
      RECT ra, rb;
      ::GetWindowRect(a, &ra);
      ::GetWindowRect(b, &rb);
      return ra.left < rb.left;
    });
    return fields;
  }
  // Fields beyond `fields` are cleared and extra strings are ignored. {"1","2","3"} therefore
  // leaves the fourth field empty.
  void TypeAddress(const std::vector<std::string>& fields) const {
    const auto edits = AddressFields();
    for (std::size_t i = 0; i < edits.size(); ++i) {
      ::SetWindowTextA(edits[i], i < fields.size() ? fields[i].c_str() : "");
    }
  }
  std::string Address() const {
    std::string text;
    for (const HWND field : AddressFields()) text += Text(field) + ".";
    return text;
  }
  // IPM_ISBLANK answers nonzero only when every field of the address control is empty.
  bool AddressBlank() const { return ::SendMessageA(Item(1002), IPM_ISBLANK, 0, 0) != 0; }
  bool UpgradeEnabled() const { return ::IsWindowEnabled(Item(1003)) != FALSE; }

  Box WaitForBox(const std::string& caption = {}) const {
    HWND window = nullptr;
    // This is an EXPECT, not an ASSERT, so on a timeout the test goes on with an empty Box whose
    // window is null. The assignment inside the lambda keeps the handle that ended the wait.
    EXPECT_TRUE(WaitFor([&] { return (window = FindThreadDialog(thread_id_, dialog_, caption)); }))
        << "no box appeared";
    return window ? ReadBox(window) : Box{};
  }
  // Posts the button's command and then waits until the box window is destroyed, so later reads
  // see the dialog after the box has closed.
  void Answer(const Box& box, int button) const {
    ::PostMessageA(box.window, WM_COMMAND, static_cast<WPARAM>(button), 0);
    EXPECT_TRUE(WaitFor([&] { return !::IsWindow(box.window); }));
  }

  std::thread window_thread_;
  // Atomic because the window thread writes it while the test thread polls it in Open. `result_`
  // needs no atomic, since it is read only after join.
  std::atomic<DWORD> thread_id_{0};
  HWND dialog_ = nullptr;
  INT_PTR result_ = 0;
  TempDir dir_;
};

// --- The resources -------------------------------------------------------------------------

// A dialog template read back from this module's resources, field by field.
struct TemplateItem {
  DWORD style = 0, ex_style = 0;
  int x = 0, y = 0, width = 0, height = 0, id = 0;
  std::wstring class_name, text;
  // Set when the template stores the class or text as 0xFFFF followed by an ordinal. Otherwise the
  // matching string field holds a name.
  int class_atom = 0, text_ordinal = 0;
};
struct Template {
  DWORD style = 0, ex_style = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::wstring caption, font;
  int points = 0;
  std::vector<TemplateItem> items;
};

// Walks the extended dialog template of resource `id` in order: header, menu, class, caption,
// font, then each item aligned to four bytes. It throws when no such resource exists, and EXPECTs
// the fixed values it meets on the way.
Template LoadTemplate(int id) {
  // The resource is looked up by numeric name and type in this module, not by a string id.
  const HRSRC found = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5));
  if (found == nullptr) throw std::runtime_error("no dialog template " + std::to_string(id));
  const auto* data = static_cast<const BYTE*>(::LockResource(::LoadResource(nullptr, found)));
  const BYTE* at = data;
  // These readers copy with memcpy, so resource data that sits at any address is read byte for
  // byte. Each one advances `at`, which makes the order of calls the order of fields.
  auto word = [&] {
    WORD value;
    std::memcpy(&value, at, 2);
    at += 2;
    return value;
  };
  auto dword = [&] {
    DWORD value;
    std::memcpy(&value, at, 4);
    at += 4;
    return value;
  };
  auto text = [&] {
    std::wstring value;
    for (WORD c = word(); c != 0; c = word()) value += static_cast<wchar_t>(c);
    return value;
  };
  // A class or text field: a string, or 0xFFFF and an ordinal.
  auto name_or_ordinal = [&](std::wstring& name, int& ordinal) {
    WORD first;
    std::memcpy(&first, at, 2);
    // Peeks at the first word without consuming it. The marker is skipped only in the ordinal
    // branch; otherwise the string reader consumes the whole string, including a lone terminator
    // for an empty name.
    if (first == 0xFFFF) {
      at += 2;
      ordinal = word();
    } else {
      name = text();
    }
  };
  auto align = [&](std::size_t to) {
    // Rounds the offset from the start of the resource up to a multiple of `to`. With offset 45
    // and `to` 4 this gives (45 + 3) / 4 * 4 = 48, and an offset already at 48 stays put.
    at = data + (static_cast<std::size_t>(at - data) + to - 1) / to * to;
  };

  Template dialog;
  // The version, signature, help id and the two style words come first, in that order. Reading
  // them out of order would shift every later field.
  EXPECT_EQ(word(), 1);       // DLGTEMPLATEEX version
  EXPECT_EQ(word(), 0xFFFF);  // and signature
  dword();                    // help id
  dialog.ex_style = dword();
  dialog.style = dword();
  const WORD count = word();
  // The coordinates are signed 16-bit values, so the casts to short keep negative positions
  // negative.
  dialog.x = static_cast<short>(word());
  dialog.y = static_cast<short>(word());
  dialog.width = static_cast<short>(word());
  dialog.height = static_cast<short>(word());
  std::wstring ignored;
  int no_ordinal = 0;
  // The menu and class are read only to move past them. Both fill the same throwaway variables.
  name_or_ordinal(ignored, no_ordinal);  // menu
  name_or_ordinal(ignored, no_ordinal);  // class
  dialog.caption = text();
  // The point size, weight, italic and character set come before the face name.
  dialog.points = word();
  EXPECT_EQ(word(), 0) << "font weight";
  EXPECT_EQ(*at++, 0) << "italic";
  EXPECT_EQ(*at++, 0) << "character set";
  dialog.font = text();
  // `count` comes from the header, so a wrong count would read past the items into whatever
  // follows.
  for (WORD i = 0; i < count; ++i) {
    align(4);
    TemplateItem item;
    dword();  // help id
    item.ex_style = dword();
    item.style = dword();
    item.x = static_cast<short>(word());
    item.y = static_cast<short>(word());
    item.width = static_cast<short>(word());
    item.height = static_cast<short>(word());
    // An item's id is a full DWORD in the extended template, unlike the 16-bit coordinates before
    // it.
    item.id = static_cast<int>(dword());
    name_or_ordinal(item.class_name, item.class_atom);
    name_or_ordinal(item.text, item.text_ordinal);
    // The creation-data word gives how many bytes follow, and they are skipped unread.
    at += word();  // creation data
    dialog.items.push_back(item);
  }
  return dialog;
}

// An item's class in capitals; the built-in classes may be stored as their atoms.
std::string ItemClass(const TemplateItem& item) {
  // Atoms 0x80 to 0x82 are mapped to names. Any named class is uppercased character by character,
  // so "SysIPAddress32" compares as "SYSIPADDRESS32".
  switch (item.class_atom) {
    case 0x80:
      return "BUTTON";
    case 0x81:
      return "EDIT";
    case 0x82:
      return "STATIC";
    default: {
      std::string name;
      for (const wchar_t c : item.class_name) {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return name;
    }
  }
}

// Widens each byte to one wide character, which matches the template's UTF-16 text only for ASCII
// strings.
std::wstring Wide(std::string_view text) {
  return std::wstring(text.begin(), text.end());
}

// What the layout table's kinds and styles are on this platform: this test's own reading.
void ExpectItemMatches(const TemplateItem& item, const tolvane::res::DialogControl& control) {
  using namespace tolvane::res;
  // Every expectation below is reported with the control's text and id, so a failure in the loop
  // names the control.
  SCOPED_TRACE("control " + std::string(control.text) + " id " + std::to_string(control.id));
  EXPECT_EQ(item.id, control.id);
  EXPECT_EQ(std::vector({item.x, item.y, item.width, item.height}),
            std::vector({control.x, control.y, control.width, control.height}));
  // Each control is expected to be a visible child plus exactly the styles its flags map to. Any
  // extra style bit in the resource makes the equality at the end fail.
  DWORD style = WS_CHILD | WS_VISIBLE;
  const std::pair<unsigned, DWORD> styles[] = {{kGroup, WS_GROUP},
                                               {kTabStop, WS_TABSTOP},
                                               {kBorder, WS_BORDER},
                                               {kMultiLine, ES_MULTILINE},
                                               {kAutoHScroll, ES_AUTOHSCROLL},
                                               {kAutoVScroll, ES_AUTOVSCROLL},
                                               {kReadOnly, ES_READONLY},
                                               {kNumber, ES_NUMBER},
                                               {kVScroll, WS_VSCROLL},
                                               {kDefaultButton, BS_DEFPUSHBUTTON}};
  for (const auto& [flag, windows_style] : styles) {
    if (control.style & flag) style |= windows_style;
  }
  // The sunken-frame flag is the only one that lands in the extended style, and a control without
  // it must have no extended style at all.
  EXPECT_EQ(item.ex_style, (control.style & kSunkenFrame) ? WS_EX_DLGMODALFRAME : 0u);
  std::string class_name;
  switch (control.kind) {
    case ControlKind::kStaticText:
      class_name = "STATIC";
      break;
    case ControlKind::kBitmap:
      class_name = "STATIC";
      style |= SS_BITMAP;
      break;
    case ControlKind::kIcon:
      class_name = "STATIC";
      style |= SS_ICON;
      break;
    case ControlKind::kEdit:
      class_name = "EDIT";
      break;
    case ControlKind::kPushButton:
      class_name = "BUTTON";
      break;
    case ControlKind::kIpAddress:
      class_name = "SYSIPADDRESS32";
      break;
  }
  EXPECT_EQ(ItemClass(item), class_name);
  EXPECT_EQ(item.style, style);
  // A control with an image stores the image's resource number as the text ordinal instead of a
  // text string.
  if (control.image != 0) {
    EXPECT_EQ(item.text_ordinal, control.image);
  } else {
    EXPECT_EQ(item.text, Wide(control.text));
  }
}

// The taskbar button takes the transfer's progress in each state, and takes it away again.
TEST(TaskbarProgress, ShellTakesEveryState) {
  // A hidden top-level window is enough to own a taskbar button state; it is never shown.
  const HWND window = ::CreateWindowExA(0, "STATIC", "Tolvane", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                        nullptr, nullptr, ::GetModuleHandleA(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  {
    // Scoped so that `taskbar` is destroyed while the window still exists. The final kNone call
    // clears the progress again.
    TaskbarProgress taskbar;
    EXPECT_TRUE(taskbar.Show(window, UpgradeDialog::Progress::kNormal, 0));
    EXPECT_TRUE(taskbar.Show(window, UpgradeDialog::Progress::kNormal, 50));
    EXPECT_TRUE(taskbar.Show(window, UpgradeDialog::Progress::kError, 50));
    EXPECT_TRUE(taskbar.Show(window, UpgradeDialog::Progress::kNone, 0));
  }
  ::DestroyWindow(window);
}

TEST(WindowResources, DialogTemplatesMatchTheLayoutTable) {
  // The main dialog is template 102 and the about box is template 100.
  const std::pair<int, const tolvane::res::DialogTemplate&> dialogs[] = {
      {102, tolvane::res::kMainDialog}, {100, tolvane::res::kAboutDialog}};
  for (const auto& [id, table] : dialogs) {
    SCOPED_TRACE("template " + std::to_string(id));
    const Template resource = LoadTemplate(id);
    // Both templates must sit at 0,0 and have the table's size in dialog units.
    EXPECT_EQ(std::vector({resource.x, resource.y, resource.width, resource.height}),
              std::vector({0, 0, table.width, table.height}));
    EXPECT_EQ(resource.caption, Wide(table.caption));
    EXPECT_EQ(resource.font, L"MS Sans Serif");
    EXPECT_EQ(resource.points, 8);
    // ASSERT stops this iteration before indexing items that the resource does not have.
    ASSERT_EQ(resource.items.size(), table.controls.size());
    for (std::size_t i = 0; i < table.controls.size(); ++i) {
      ExpectItemMatches(resource.items[i], table.controls[i]);
    }
  }
  // The main window: caption, system menu and minimise box, no maximise box, no sizing border,
  // its own task-bar button.
  const Template main = LoadTemplate(102);
  EXPECT_EQ(main.caption, L"TQX318 FIRMWARE UPGRADE UTILITY");
  // Exact equality rules out WS_MAXIMIZEBOX and WS_THICKFRAME as well as any other unlisted style.
  EXPECT_EQ(main.style, static_cast<DWORD>(WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU |
                                           WS_MINIMIZEBOX | DS_MODALFRAME | DS_SETFONT));
  EXPECT_EQ(main.ex_style, static_cast<DWORD>(WS_EX_APPWINDOW));
  EXPECT_EQ(LoadTemplate(100).caption, L"About Tolvane");
}

TEST(WindowResources, StringsIconLogoAndVersion) {
  char text[128] = {};
  ::LoadStringA(nullptr, 101, text, sizeof text);
  // String 101 is the system menu's about entry checked in SystemMenuOffersTheAboutBox. String 103
  // is the text of the start-up failure box.
  EXPECT_STREQ(text, "&About Tolvane...");
  ::LoadStringA(nullptr, 103, text, sizeof text);
  EXPECT_STREQ(text, "Windows sockets initialization failed.");

  // Icon group 128: a 32 by 32 and a 16 by 16 image of 16 colours.
  const HRSRC group = ::FindResourceA(nullptr, MAKEINTRESOURCEA(128), MAKEINTRESOURCEA(14));
  ASSERT_NE(group, nullptr);
  const auto* icons = static_cast<const BYTE*>(::LockResource(::LoadResource(nullptr, group)));
  std::vector<std::vector<int>> images;
  // The group directory has a 6-byte header with the image count at offset 4, followed by 14-byte
  // entries. The first three bytes of each entry are the width, height and colour count.
  for (int i = 0; i < icons[4]; ++i) {
    const BYTE* entry = icons + 6 + 14 * i;
    images.push_back({entry[0], entry[1], entry[2]});
  }
  EXPECT_EQ(images, (std::vector<std::vector<int>>{{32, 32, 16}, {16, 16, 16}}));

  // Bitmap 129: 105 by 34 pixels of 256 colours.
  const HRSRC logo = ::FindResourceA(nullptr, MAKEINTRESOURCEA(129), MAKEINTRESOURCEA(2));
  ASSERT_NE(logo, nullptr);
  BITMAPINFOHEADER header;
  // The bitmap resource starts directly with its info header, so its first bytes are read as one.
  std::memcpy(&header, ::LockResource(::LoadResource(nullptr, logo)), sizeof header);
  EXPECT_EQ(std::vector({header.biWidth, header.biHeight, LONG{header.biBitCount}}),
            std::vector<LONG>({105, 34, 8}));

  // The version block, in US English.
  char path[MAX_PATH];
  ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A size of 0 means the module has no version block, which the next ASSERT catches.
  std::vector<char> block(::GetFileVersionInfoSizeA(path, nullptr));
  ASSERT_FALSE(block.empty());
  ASSERT_TRUE(::GetFileVersionInfoA(path, 0, static_cast<DWORD>(block.size()), block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  ASSERT_TRUE(::VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &size));
  EXPECT_EQ(std::vector({fixed->dwFileVersionMS, fixed->dwFileVersionLS, fixed->dwProductVersionMS,
                         fixed->dwProductVersionLS}),
            std::vector<DWORD>({0x10000, 0x1, 0x10000, 0x1}));
  const std::pair<const char*, const char*> strings[] = {
      {"FileDescription", "Tolvane MFC Application"},
      {"FileVersion", "1.0.0.1"},
      {"ProductVersion", "1.0.0.1"},
      {"InternalName", "Tolvane"},
      {"ProductName", "Tolvane Application"}};
  for (const auto& [name, expected] : strings) {
    char* value = nullptr;
    // Each value is looked up under the string table named in the query.
    const std::string query = std::string("\\StringFileInfo\\040904B0\\") + name;
    ASSERT_TRUE(
        ::VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &size))
        << name;
    EXPECT_STREQ(value, expected);
  }
}

// --- The window -----------------------------------------------------------------------------

TEST_F(WindowTest, ShowsTheTemplateWithTheFocusOnThePath) {
  // Check that the dialog opens as the template describes. Its caption, the button texts, the
  // plain left-aligned labels and each control's placement must all match, with the focus on the
  // path edit.
  Open();
  EXPECT_EQ(Text(dialog_), "TQX318 FIRMWARE UPGRADE UTILITY");
  const std::pair<int, const char*> texts[] = {
      {1001, "&Browse"}, {1003, "&Upgrade"}, {1004, "&Exit"}, {1008, "&Clear Messages"}};
  for (const auto& [id, text] : texts) EXPECT_EQ(Text(Item(id)), text);
  std::vector<std::string> labels;
  for (const HWND child : Children(dialog_)) {
    const auto style = ::GetWindowLongPtrA(child, GWL_STYLE);
    // Only plain left-aligned statics count as labels, which leaves out the bitmap and icon
    // statics. The doubled spaces in the expected texts are part of the labels.
    if (ClassName(child) == "Static" && (style & SS_TYPEMASK) == SS_LEFT) {
      labels.push_back(Text(child));
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Firmware  Pathname", "IP Address of  Instrument"}));

  // Every control with an id where the template puts it, in dialog units of the dialog's font.
  for (const auto& control : tolvane::res::kMainDialog.controls) {
    // Controls with id -1 cannot be fetched with GetDlgItem, so only the ones with an id are
    // placed.
    if (control.id == -1) continue;
    // The dialog manager converts the place and the size, each on its own.
    RECT place{control.x, control.y, control.width, control.height};
    ::MapDialogRect(dialog_, &place);
    // MapDialogRect treated the size in right and bottom as a size, so the expected right edge is
    // left plus width. For example, a place of 10,20 and a size of 30,40 in pixels give the
    // rectangle 10,20 to 40,60.
    const RECT expected{place.left, place.top, place.left + place.right, place.top + place.bottom};
    RECT actual;
    ::GetWindowRect(Item(control.id), &actual);
    ::MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&actual), 2);
    // MapWindowPoints converted the screen rectangle to the dialog's client coordinates, the frame
    // the template uses.
    EXPECT_EQ(std::vector({actual.left, actual.top, actual.right, actual.bottom}),
              std::vector({expected.left, expected.top, expected.right, expected.bottom}))
        << "control " << control.id;
  }
  // The dialog has no controls with ids 1 or 2, so Enter and Escape fall to the dialog's default
  // handling.
  EXPECT_EQ(Item(1), nullptr);
  EXPECT_EQ(Item(2), nullptr);
  // The focus of another thread is read through GetGUIThreadInfo, since GetFocus only answers for
  // the calling thread.
  GUITHREADINFO focus{sizeof focus};
  ASSERT_TRUE(::GetGUIThreadInfo(thread_id_, &focus));
  EXPECT_EQ(focus.hwndFocus, Item(1000));
  EXPECT_TRUE(Path().empty());
  EXPECT_TRUE(AddressBlank());
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(UpgradeEnabled());
}

TEST_F(WindowTest, SystemMenuOffersTheAboutBox) {
  Open();
  const HMENU menu = ::GetSystemMenu(dialog_, FALSE);
  const int count = ::GetMenuItemCount(menu);
  // Both the last item and the separator before it are indexed below, so at least two items are
  // needed.
  ASSERT_GE(count, 2);
  char text[64] = {};
  ::GetMenuStringA(menu, static_cast<UINT>(count - 1), text, sizeof text, MF_BYPOSITION);
  EXPECT_STREQ(text, "&About Tolvane...");
  EXPECT_EQ(::GetMenuItemID(menu, count - 1), 0x10u);
  EXPECT_EQ(::GetMenuState(menu, static_cast<UINT>(count - 2), MF_BYPOSITION) & MF_SEPARATOR,
            static_cast<UINT>(MF_SEPARATOR));

  // The path is set before the about box, so the test can show that the box leaves it as it was.
  SetPath("kept.bin");
  ::PostMessageA(dialog_, WM_SYSCOMMAND, 0x10, 0);
  // Posting the about item's id as a system command opens the same box the menu would.
  const Box about = WaitForBox("About Tolvane");
  std::vector<std::string> lines;
  for (const HWND child : Children(about.window)) lines.push_back(Text(child));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Tolvane Version 1.0"), lines.end());
  EXPECT_EQ(about.owner, dialog_);
  Answer(about, IDOK);
  EXPECT_EQ(Path(), "kept.bin");
  EXPECT_TRUE(::IsWindowEnabled(dialog_));
}

// `path` chooses the path typed: "" for kEmpty, a single space for kBlank, a file name in the temp
// directory that is never written for kMissing, and a written file for kExisting.
struct InputCase {
  const char* name;
  enum { kEmpty, kBlank, kMissing, kExisting } path;
  std::vector<std::string> address;  // the fields typed; empty: none
  const char* message;
};

// The six checks in order, with each neighbouring pair: a case fails the first check it meets.
const InputCase kInputCases[] = {
    {"NothingEntered", InputCase::kEmpty, {}, "Firmware PATH  and IP Address not entered!"},
    {"PathOnlyMissing", InputCase::kEmpty, {"1", "2", "3", "4"}, "Firmware PATH not entered!"},
    {"PathMissingAddressPartial", InputCase::kEmpty, {"1", "2", "3"}, "Firmware PATH not entered!"},
    {"AddressOnlyMissing", InputCase::kExisting, {}, "Ip address not entered!"},
    {"NoAddressBeforeMissingFile", InputCase::kMissing, {}, "Ip address not entered!"},
    {"FileMissing", InputCase::kMissing, {"1", "2", "3", "4"}, "Firmware File doesn't exist!"},
    {"BlankPathIsNoFile", InputCase::kBlank, {"1", "2", "3", "4"}, "Firmware File doesn't exist!"},
    {"MissingFileBeforePartialAddress",
     InputCase::kMissing,
     {"1", "2", "3"},
     "Firmware File doesn't exist!"},
    {"AddressPartial", InputCase::kExisting, {"10", "", "3", "4"}, "IP Address is not Proper!"},
};

class InputCheckTest : public WindowTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputCheckTest, RefusesWithOneBoxAndChangesNothing) {
  const InputCase& input = GetParam();
  Open();
  // Only kExisting creates a file. kMissing names one in the same directory that stays absent.
  const std::string path = input.path == InputCase::kEmpty     ? ""
                           : input.path == InputCase::kBlank   ? " "
                           : input.path == InputCase::kMissing ? dir_.path() + "\\missing.bin"
                                                               : dir_.Write("fw.bin", "image");
  SetPath(path);
  TypeAddress(input.address);
  // The address is read back before the click, so the fields can be compared unchanged after the
  // box.
  const std::string address = Address();
  Click(1003);

  const Box box = WaitForBox();
  EXPECT_EQ(box.text, input.message);
  EXPECT_EQ(box.caption, kCaption);
  EXPECT_EQ(box.owner, dialog_);
  EXPECT_TRUE(box.exclamation);
  EXPECT_TRUE(::GetDlgItem(box.window, IDOK) != nullptr);
  // The dialog is disabled while the box is up, which shows the box is modal to it.
  EXPECT_FALSE(::IsWindowEnabled(dialog_)) << "the box is modal to the dialog";
  Answer(box, IDOK);

  // After OK the path, address, button and log are exactly as before the click.
  EXPECT_EQ(Path(), path);
  EXPECT_EQ(Address(), address);
  EXPECT_TRUE(UpgradeEnabled());
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(FindThreadDialog(thread_id_, dialog_), nullptr) << "one box only";
}

// Each case's `name` becomes the test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Window, InputCheckTest, ::testing::ValuesIn(kInputCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(WindowTest, UpgradesOverLoopbackAndEmptiesTheFields) {
  LoopbackPeer peer;
  Open({&PlatformSocketLayer(), peer.port()});
  // A 10000-byte image is large enough to reach the transfer's later steps.
  const std::string image = ImageBytes(10000);
  SetPath(dir_.Write("firmware.bin", image));
  TypeAddress({"127", "0", "0", "1"});
  Click(1003);

  // The path emptying and Upgrade being enabled again together mark a finished, successful
  // transfer.
  ASSERT_TRUE(WaitFor([&] { return Path().empty() && UpgradeEnabled(); }));
  EXPECT_EQ(Log(),
            "\r\nSocket Created\r\n"
            "\r\nConnection establishment in progress....\r\n"
            "\r\nConnection established with Instrument\r\n"
            "\r\nInstrument READY\r\n"
            "\r\nFirmware file transfer in progress..\r\n"
            "\r\nFirmware File transfer complete\r\n");
  EXPECT_TRUE(AddressBlank());
  EXPECT_EQ(peer.request(), "REQUEST");
  // After "REQUEST" the peer received the file size in decimal, "10000", followed directly by the
  // image bytes.
  EXPECT_EQ(peer.received_after_request(), "10000" + image);
  EXPECT_EQ(FindThreadDialog(thread_id_, dialog_), nullptr) << "no box on success";
}

TEST_F(WindowTest, RefusedConnectionShowsTheBoxAndKeepsTheFields) {
  RefusingPort refusing;
  Open({&PlatformSocketLayer(), refusing.port()});
  const std::string path = dir_.Write("firmware.bin", "image");
  SetPath(path);
  TypeAddress({"127", "0", "0", "1"});
  Click(1003);

  const Box box = WaitForBox();
  EXPECT_EQ(box.text, "connection refused by the remote host!");
  EXPECT_EQ(box.caption, kCaption);
  EXPECT_EQ(box.owner, dialog_);
  // While the error box is up the worker has not finished, so Upgrade stays disabled until the box
  // is answered.
  EXPECT_FALSE(UpgradeEnabled()) << "the worker still runs while its box is up";
  Answer(box, IDOK);
  ASSERT_TRUE(WaitFor([&] { return UpgradeEnabled(); }));
  EXPECT_EQ(Path(), path);
  EXPECT_EQ(Address(), "127.0.0.1.");
  EXPECT_EQ(Log(),
            "\r\nSocket Created\r\n"
            "\r\nConnection establishment in progress....\r\n");
}

TEST_F(WindowTest, ReplyOtherThanReadyIsALogLineWithoutABox) {
  // This peer answers with "READY\r\n", a reply the window logs as "not READY".
  LoopbackPeer peer({.faults = {.reply = "READY\r\n"}});
  Open({&PlatformSocketLayer(), peer.port()});
  SetPath(dir_.Write("firmware.bin", "image"));
  TypeAddress({"127", "0", "0", "1"});
  Click(1003);
  // The log line shows up first. Upgrade is enabled only once the worker has finished, so both
  // waits are needed before the log is compared.
  ASSERT_TRUE(WaitFor([&] { return Log().find("not READY") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return UpgradeEnabled(); }));
  EXPECT_EQ(Log(),
            "\r\nSocket Created\r\n"
            "\r\nConnection establishment in progress....\r\n"
            "\r\nConnection established with Instrument\r\n"
            "\r\nInstrument not READY\r\n");
  EXPECT_FALSE(Path().empty());
  EXPECT_FALSE(AddressBlank());
  EXPECT_EQ(FindThreadDialog(thread_id_, dialog_), nullptr);
}

TEST_F(WindowTest, ExitAsksAndNoLeavesEverything) {
  Open();
  SetPath("kept.bin");
  TypeAddress({"1", "2", "3", "4"});
  Click(1004);
  Box question = WaitForBox();
  EXPECT_EQ(question.text, "Exiting Firmware Upgrade Utility!");
  EXPECT_EQ(question.caption, kCaption);
  EXPECT_TRUE(question.exclamation);
  EXPECT_TRUE(::GetDlgItem(question.window, IDYES) && ::GetDlgItem(question.window, IDNO));
  // Answering No must leave the dialog open with its fields intact.
  Answer(question, IDNO);
  EXPECT_TRUE(::IsWindow(dialog_));
  EXPECT_EQ(Path(), "kept.bin");
  EXPECT_EQ(Address(), "1.2.3.4.");

  Click(1004);
  question = WaitForBox();
  ::PostMessageA(question.window, WM_COMMAND, IDYES, 0);
  // Yes ends DoModal with the Exit button's id, 1004, rather than IDOK or IDCANCEL.
  EXPECT_EQ(Result(), 1004);
}

TEST_F(WindowTest, IgnoresAWorkerMessageThatNoWorkerSent) {
  Open();
  // What another program could send to the window's private message numbers.
  for (UINT message = WM_APP; message < WM_APP + 4; ++message) {
    ::SendMessageA(dialog_, message, 0, 0x1234);
  }
  // SendMessageA waits for each message to be handled, so by this point all four have been seen.
  // Neither the window nor its log may show any effect.
  EXPECT_TRUE(::IsWindow(dialog_));
  EXPECT_TRUE(Log().empty());
}

TEST_F(WindowTest, ClearMessagesEmptiesTheLog) {
  Open();
  ::SetWindowTextA(Item(1005), "\r\nSocket Created\r\n");
  // The log text is set directly, without any worker, so only Clear Messages can empty it.
  Click(1008);
  EXPECT_TRUE(WaitFor([&] { return Log().empty(); }));
}

TEST_F(WindowTest, BrowseShowsTheFileDialogAndCancelEmptiesThePath) {
  Open();
  SetPath("old.bin");
  Click(1001);
  const Box chooser = WaitForBox("File Selection");
  EXPECT_EQ(chooser.owner, dialog_);
  const HWND read_only = ::GetDlgItem(chooser.window, 0x410);  // the read-only check box
  EXPECT_TRUE(read_only != nullptr && ::IsWindowVisible(read_only));
  Answer(chooser, IDCANCEL);
  // Cancelling the chooser empties the path rather than keeping "old.bin".
  EXPECT_TRUE(WaitFor([&] { return Path().empty(); }));
}

struct KeyCase {
  const char* name;
  // `result` is the value DoModal must return for that key.
  int focus;  // control id
  WORD key;
  INT_PTR result;
};

// Escape closes from anywhere, Enter outside a push button too; neither asks.
const KeyCase kClosingKeys[] = {
    {"EscapeInPath", 1000, VK_ESCAPE, IDCANCEL},   {"EscapeInLog", 1005, VK_ESCAPE, IDCANCEL},
    {"EscapeOnButton", 1003, VK_ESCAPE, IDCANCEL}, {"EnterInPath", 1000, VK_RETURN, IDOK},
    {"EnterInLog", 1005, VK_RETURN, IDOK},
};

class ClosingKeyTest : public WindowTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ClosingKeyTest, EndsTheDialogWithoutAQuestion) {
  Open();
  // Focus is posted, so the test waits until the window thread reports the focus on that control
  // before sending the key.
  Focus(GetParam().focus);
  GUITHREADINFO focus{sizeof focus};
  ASSERT_TRUE(WaitFor([&] {
    return ::GetGUIThreadInfo(thread_id_, &focus) && focus.hwndFocus == Item(GetParam().focus);
  }));
  // The key goes to the focused window, which is the control IsDialogMessage looks at.
  PressKey(focus.hwndFocus, GetParam().key);
  EXPECT_EQ(Result(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Window, ClosingKeyTest, ::testing::ValuesIn(kClosingKeys),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(WindowTest, EnterOnAFocusedButtonPressesIt) {
  Open();
  Focus(1004);
  GUITHREADINFO focus{sizeof focus};
  ASSERT_TRUE(WaitFor(
      [&] { return ::GetGUIThreadInfo(thread_id_, &focus) && focus.hwndFocus == Item(1004); }));
  // Enter on the focused Exit button acts as a click and brings up the exit question. Answering No
  // leaves the dialog to TearDown.
  PressKey(Item(1004), VK_RETURN);
  const Box question = WaitForBox();
  EXPECT_EQ(question.text, "Exiting Firmware Upgrade Utility!");
  Answer(question, IDNO);
}

// Upgrade pressed with Space: the button is disabled while the worker runs, and hands the focus
// on first, so that the keyboard still works: Escape then closes the window.
TEST_F(WindowTest, KeyboardKeepsWorkingThroughAnUpgradeItStarted) {
  LoopbackPeer peer;
  Open({&PlatformSocketLayer(), peer.port()});
  SetPath(dir_.Write("firmware.bin", ImageBytes(10000)));
  TypeAddress({"127", "0", "0", "1"});
  Focus(1003);
  GUITHREADINFO focus{sizeof focus};
  ASSERT_TRUE(WaitFor(
      [&] { return ::GetGUIThreadInfo(thread_id_, &focus) && focus.hwndFocus == Item(1003); }));
  // Space on the focused button presses it the way the keyboard does.
  PressKey(Item(1003), VK_SPACE);
  ASSERT_TRUE(WaitFor([&] { return Path().empty() && UpgradeEnabled(); }));

  // After the worker finishes the focus must still sit on a child of the dialog; otherwise Escape
  // would reach nothing.
  ASSERT_TRUE(::GetGUIThreadInfo(thread_id_, &focus));
  ASSERT_NE(focus.hwndFocus, nullptr) << "nothing has the focus";
  EXPECT_EQ(::GetParent(focus.hwndFocus), dialog_);
  PressKey(focus.hwndFocus, VK_ESCAPE);
  EXPECT_EQ(Result(), IDCANCEL);
}

// A worker lets go of the operation it sent once the window has run it; should the next worker
// have sent its first one meanwhile, that one must stay for the window to find.
TEST(WindowLink, NextWorkersOperationOutlivesTheLastOnesRelease) {
  // `sent` holds operations by address, and Find looks an operation up from the LPARAM a worker
  // would send.
  tolvane::ui::DialogLink::SentOperation sent;
  const tolvane::ui::DialogLink::Operation last = [](tolvane::ui::UpgradeDialog&) {};
  const tolvane::ui::DialogLink::Operation next = [](tolvane::ui::UpgradeDialog&) {};
  // The LPARAM of an operation is its address, as a worker would put it in a message.
  const auto pointer = [](const auto& operation) { return reinterpret_cast<LPARAM>(&operation); };

  sent.Hold(last);
  EXPECT_EQ(sent.Find(pointer(last)), &last);
  EXPECT_EQ(sent.Find(pointer(next)), nullptr);
  sent.Hold(next);
  // Releasing `last` after `next` is held must not drop `next`, which the following Find checks.
  sent.Release(last);
  EXPECT_EQ(sent.Find(pointer(next)), &next);
  sent.Release(next);
  EXPECT_EQ(sent.Find(pointer(next)), nullptr);
}

// --- Start-up ---------------------------------------------------------------------------------

TEST_F(WindowTest, FailedSocketStartShowsOnlyAnOwnerlessBox) {
  Journal journal;
  ScriptedSockets sockets(journal);
  // Start is scripted to fail, so InitInstance must report the failure before any window or socket
  // is made.
  sockets.start_error = std::make_error_code(std::errc::not_supported);
  std::atomic<DWORD> thread_id{0};
  CUpgradeApp app(sockets);
  // InitInstance runs on a thread of its own because its box is modal and blocks that thread until
  // answered.
  std::thread program([&] {
    thread_id = ::GetCurrentThreadId();
    app.InitInstance();
  });
  HWND box = nullptr;
  // The box is found on the program thread without a caption filter, since it is the only dialog
  // that thread should show.
  ASSERT_TRUE(WaitFor([&] { return thread_id && (box = FindThreadDialog(thread_id, nullptr)); }));
  const Box shown = ReadBox(box);
  EXPECT_EQ(shown.text, "Windows sockets initialization failed.");
  EXPECT_EQ(shown.caption, kCaption);
  EXPECT_EQ(shown.owner, nullptr);
  EXPECT_TRUE(shown.exclamation);
  // No dialog with the main caption may exist on that thread besides the box.
  EXPECT_EQ(FindThreadDialog(thread_id, box, kMainCaption), nullptr) << "no main window";
  ::PostMessageA(box, WM_COMMAND, IDOK, 0);
  program.join();
  // ExitInstance returns 1 after the failed start. Open was never called, so TearDown has no
  // dialog to close.
  EXPECT_EQ(app.ExitInstance(), 1);
  EXPECT_TRUE(journal.empty()) << "no socket was made";
}

}  // namespace
