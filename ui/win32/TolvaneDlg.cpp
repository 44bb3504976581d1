#include "ui/win32/TolvaneDlg.h"

#include <commctrl.h>
#include <commdlg.h>

#include "res/resource.h"
#include "ui/Tolvane.h"
#include "ui/win32/AboutDlg.h"
#include "ui/win32/DialogLink.h"
#include "ui/win32/Tolvane.h"

namespace tolvane::ui {
namespace {

std::string WindowText(HWND window) {
  std::string text(static_cast<std::size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// A label whose text needs more room than its template gives it, as with a substitute for the
// dialog font, grows to the right rather than losing words: a static text control wraps.
BOOL CALLBACK FitLabel(HWND control, LPARAM) {
  char class_name[16] = {};
  ::GetClassNameA(control, class_name, sizeof class_name);
  const auto style = static_cast<DWORD>(::GetWindowLongPtrA(control, GWL_STYLE));
  if (::lstrcmpiA(class_name, "Static") != 0 || (style & SS_TYPEMASK) != SS_LEFT) return TRUE;
  RECT place;
  ::GetWindowRect(control, &place);
  ::MapWindowPoints(nullptr, ::GetParent(control), reinterpret_cast<POINT*>(&place), 2);
  const HDC dc = ::GetDC(control);
  const HGDIOBJ old_font =
      ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(control, WM_GETFONT, 0, 0)));
  const std::string text = WindowText(control);
  SIZE needed{};
  ::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &needed);
  ::SelectObject(dc, old_font);
  ::ReleaseDC(control, dc);
  if (needed.cx > place.right - place.left) {
    ::SetWindowPos(control, nullptr, 0, 0, needed.cx, place.bottom - place.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return TRUE;
}

// The path and the log are multi-line edits, which would keep Enter and Escape to themselves;
// without a wish for Return, both keys are the dialog's: Enter the OK command, Escape cancel.
LRESULT CALLBACK LeaveEnterAndEscapeToDialog(HWND edit, UINT message, WPARAM wParam, LPARAM lParam,
                                             UINT_PTR, DWORD_PTR) {
  LRESULT code = ::DefSubclassProc(edit, message, wParam, lParam);
  if (message == WM_GETDLGCODE && lParam != 0) {
    const auto& key = *reinterpret_cast<const MSG*>(lParam);
    if (key.message == WM_KEYDOWN && (key.wParam == VK_RETURN || key.wParam == VK_ESCAPE)) {
      code &= ~(DLGC_WANTALLKEYS | DLGC_WANTMESSAGE);
    }
  }
  return code;
}

}  // namespace

CUpgradeDlg::CUpgradeDlg(HWND parent, UpgradeTarget target)
    : UpgradeDialog(target),
      m_hParent(parent),
      m_hIcon(::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(res::IDI_APP))),
      m_pLink(std::make_shared<DialogLink>()) {}

CUpgradeDlg::~CUpgradeDlg() {
  m_pLink->m_hWnd = nullptr;
}

INT_PTR CUpgradeDlg::DoModal() {
  return ::DialogBoxParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(res::IDD_MAIN), m_hParent,
                           &CUpgradeDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CUpgradeDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CUpgradeDlg*>(lParam);
    ::SetWindowLongPtrA(window, DWLP_USER, lParam);
    dialog->m_hWnd = window;
    return dialog->OnMessage(message, wParam, lParam);
  }
  auto* dialog = reinterpret_cast<CUpgradeDlg*>(::GetWindowLongPtrA(window, DWLP_USER));
  return dialog != nullptr ? dialog->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CUpgradeDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog();
    case WM_SYSCOMMAND:
      return OnSysCommand(static_cast<UINT>(wParam));
    case WM_PAINT:
      return OnPaint();
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_COMMAND:
      return OnCommand(LOWORD(wParam), HIWORD(wParam));
    case DialogLink::kRunOperation:
      // Any program may send this message number; only the worker's own operation runs.
      if (const auto* operation = m_pLink->m_sent.Find(lParam)) (*operation)(*this);
      return TRUE;
    case WM_DESTROY:
      m_pLink->m_hWnd = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

BOOL CUpgradeDlg::OnInitDialog() {
  m_editFirmwarePath = ::GetDlgItem(m_hWnd, res::IDC_FIRMWARE_PATH);
  m_editMessages = ::GetDlgItem(m_hWnd, res::IDC_MESSAGES);
  m_ipInstrument = ::GetDlgItem(m_hWnd, res::IDC_INSTRUMENT_ADDRESS);
  m_btnUpgrade = ::GetDlgItem(m_hWnd, res::IDC_UPGRADE);
  ::EnumChildWindows(m_hWnd, &FitLabel, 0);
  for (const HWND edit : {m_editFirmwarePath, m_editMessages}) {
    ::SetWindowSubclass(edit, &LeaveEnterAndEscapeToDialog, 0, 0);
  }
  m_pLink->m_hWnd = m_hWnd;
  if (const HMENU menu = ::GetSystemMenu(m_hWnd, FALSE)) {
    const std::string about = LoadResourceString(res::IDS_ABOUT_MENU);
    if (!about.empty()) {
      ::AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
      ::AppendMenuA(menu, MF_STRING, res::IDM_ABOUT, about.c_str());
    }
  }
  ::SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  ::SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
  return TRUE;  // the focus goes to the first tab stop, the path
}

bool CUpgradeDlg::OnSysCommand(UINT nID) {
  if ((nID & 0xFFF0) != res::IDM_ABOUT) return false;  // move, minimise, close: the default
  CAboutDlg(m_hWnd).DoModal();
  return true;
}

bool CUpgradeDlg::OnPaint() {
  if (!::IsIconic(m_hWnd)) return false;
  // Minimised: the icon, centred in the client area.
  PAINTSTRUCT paint;
  const HDC dc = ::BeginPaint(m_hWnd, &paint);
  ::SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  const int icon_width = ::GetSystemMetrics(SM_CXICON);
  const int icon_height = ::GetSystemMetrics(SM_CYICON);
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  const int x = (client.right - client.left - icon_width + 1) / 2;
  const int y = (client.bottom - client.top - icon_height + 1) / 2;
  ::DrawIcon(dc, x, y, m_hIcon);
  ::EndPaint(m_hWnd, &paint);
  return true;
}

bool CUpgradeDlg::OnCommand(WORD id, WORD code) {
  // No button is a default button: Enter outside a push button is the OK command, Escape and the
  // close button the cancel command; both end the dialog without a question.
  if (id == IDOK || id == IDCANCEL) {
    ::EndDialog(m_hWnd, id);
    return true;
  }
  if (code != BN_CLICKED) return false;
  switch (id) {
    case res::IDC_BROWSE:
      OnBrowse();
      return true;
    case res::IDC_UPGRADE:
      OnUpgrade();
      return true;
    case res::IDC_EXIT:
      OnExit();
      return true;
    case res::IDC_CLEAR_MESSAGES:
      OnClearMessages();
      return true;
    default:
      return false;
  }
}

void CUpgradeDlg::OnBrowse() {
  char path[MAX_PATH] = {};
  OPENFILENAMEA dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = m_hWnd;
  dialog.lpstrFile = path;
  dialog.nMaxFile = MAX_PATH;
  dialog.lpstrTitle = "File Selection";
  // Every file listed, the read-only box shown, and a typed name need not exist.
  dialog.Flags = OFN_EXPLORER | OFN_ENABLESIZING;
  if (!::GetOpenFileNameA(&dialog)) path[0] = '\0';
  // Whatever the operator did: Cancel empties the path.
  ::SetWindowTextA(m_editFirmwarePath, path);
}

std::string CUpgradeDlg::PathText() {
  return WindowText(m_editFirmwarePath);
}

AddressEntry CUpgradeDlg::AddressFields() {
  // The address control's own queries: all fields blank, and the value with the filled count.
  DWORD value = 0;
  AddressEntry address;
  address.blank = ::SendMessageA(m_ipInstrument, IPM_ISBLANK, 0, 0) != 0;
  address.filled_fields = static_cast<int>(
      ::SendMessageA(m_ipInstrument, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&value)));
  address.value = value;
  return address;
}

void CUpgradeDlg::SetUpgradeEnabled(bool enabled) {
  // A disabled window keeps no focus: pressed from the keyboard, the button hands the focus on
  // first, as the dialog manager does, so that the keys still reach the dialog.
  if (!enabled && ::GetFocus() == m_btnUpgrade) {
    ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, 0, FALSE);
  }
  ::EnableWindow(m_btnUpgrade, enabled);
}

void CUpgradeDlg::ReplaceLogSelection(std::string_view log_text) {
  const std::string text(log_text);
  ::SendMessageA(m_editMessages, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

void CUpgradeDlg::ClearAddress() {
  ::SendMessageA(m_ipInstrument, IPM_CLEARADDRESS, 0, 0);
}

void CUpgradeDlg::ClearPath() {
  ::SendMessageA(m_editFirmwarePath, EM_SETSEL, 0, -1);
  ::SendMessageA(m_editFirmwarePath, WM_CLEAR, 0, 0);
}

void CUpgradeDlg::ClearLog() {
  ::SetWindowTextA(m_editMessages, "");
}

UpgradeDialog::Answer CUpgradeDlg::ShowBox(std::string_view text, Buttons buttons) {
  if (buttons == Buttons::kOk) {
    AppMessageBox(m_hWnd, text);
    return Answer::kOk;
  }
  return AppMessageBox(m_hWnd, text, MB_YESNO) == IDYES ? Answer::kYes : Answer::kNo;
}

void CUpgradeDlg::EndDialog(int result) {
  ::EndDialog(m_hWnd, result);
}

void CUpgradeDlg::ShowProgress(Progress state, unsigned percent) {
  if (m_hWnd != nullptr) m_taskbar.Show(m_hWnd, state, percent);
}

std::shared_ptr<WindowLink> CUpgradeDlg::Link() {
  return m_pLink;
}

}  // namespace tolvane::ui
