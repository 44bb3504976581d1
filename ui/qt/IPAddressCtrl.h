// The IPv4 address control: four fields of 0 to 255, each of which may be blank, typed like the
// platform's address control. Digits go into the current field; "." or a third digit moves on;
// Backspace at a field's start goes back; a value over 255 becomes 255. The control is one tab
// stop: Tab leaves it, whichever field has the caret.
#pragma once

#include <QFrame>
#include <array>
#include <cstdint>

#include "engine/upgrade_command.h"

class QLineEdit;

namespace tolvane::ui {

class CIPAddressCtrl : public QFrame {
  Q_OBJECT

 public:
  explicit CIPAddressCtrl(QWidget* parent = nullptr);

  // The four fields as the Upgrade command's checks take them: blank or not, how many are
  // filled, and their value (first field in the top byte, blank as 0).
  AddressEntry Entry() const;
  void ClearAddress();

  // Types `text` at the caret as the operator would, key by key.
  void TypeText(const QString& text);
  // Puts `text` in as pasted: a dotted address fills the four fields from the first.
  void PasteText(const QString& text);

  // The field that has or last had the caret (0 to 3).
  int CurrentField() const { return m_nCurrent; }
  QLineEdit* Field(int index) const { return m_fields[static_cast<std::size_t>(index)]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int IndexOf(const QObject* field) const;
  void GoToField(int index, bool select_all);
  void TypeDigit(QChar digit);
  void TypeDot();
  bool HandleKey(int index, QKeyEvent& key);
  void FocusNeighbour(bool forward);
  void ShowContextMenu(int index, const QPoint& global_position);

  std::array<QLineEdit*, 4> m_fields{};
  int m_nCurrent = 0;
  bool m_bMovedByDigits = false;  // the last key filled a field and moved on
};

}  // namespace tolvane::ui
