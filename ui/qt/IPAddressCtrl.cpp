/*
 * A dotted four-field address entry: a framed row of QLineEdits joined by dot labels. The control
 * filters each field's focus, key and context-menu events. Digits and dots from keys and pastes
 * all go through TypeText, which fills fields left to right. A third digit moves to the next field
 * with it selected, and a dot moves on from a non-empty field. Arrows and Backspace cross field
 * edges. m_nCurrent is the field being typed into, and m_bMovedByDigits marks an automatic move so
 * that the dot after it is dropped.
 */
#include "ui/qt/IPAddressCtrl.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpressionValidator>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace tolvane::ui {
namespace {

// Fields are indexed 0 to 3; no move goes past this one.
constexpr int kLastField = 3;
constexpr int kFieldDigits = 3;
constexpr int kMaxFieldValue = 255;

bool IsDigit(QChar ch) {
  return ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
}

// A blank field gives nullopt, not 0. Text is clamped to 255 before narrowing, so "300" gives 255
// rather than wrapping to 44.
std::optional<std::uint8_t> FieldValue(const QLineEdit& field) {
  if (field.text().isEmpty()) return std::nullopt;
  return static_cast<std::uint8_t>(std::min(field.text().toInt(), kMaxFieldValue));
}

}  // namespace

CIPAddressCtrl::CIPAddressCtrl(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 0, 2, 0);
  layout->setSpacing(0);
  for (std::size_t i = 0; i < m_fields.size(); ++i) {
    if (i > 0) {
      auto* dot = new QLabel(QStringLiteral("."), this);
      dot->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
      dot->setFocusPolicy(Qt::NoFocus);
      layout->addWidget(dot);
    }
    auto* field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("field%1").arg(i));
    field->setFrame(false);
    field->setAlignment(Qt::AlignCenter);
    field->setMaxLength(kFieldDigits);
    // Every change goes through the typing rules below; the validator stops drops and the like.
    field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), field));
    field->setAcceptDrops(false);
    // The control is one tab stop: tabbing in reaches the first field, and the filter below
    // takes Tab out of the others. A click puts the caret in any field.
    field->setFocusPolicy(i == 0 ? Qt::StrongFocus : Qt::ClickFocus);
    // The control sees each field's events before the QLineEdit does.
    field->installEventFilter(this);
    layout->addWidget(field, 1);
    m_fields[i] = field;
  }
  // Focus given to the control, as by the dialog's tab order, lands in the first field.
  setFocusProxy(m_fields[0]);
}

AddressEntry CIPAddressCtrl::Entry() const {
  std::optional<std::uint8_t> values[4];
  for (std::size_t i = 0; i < m_fields.size(); ++i) values[i] = FieldValue(*m_fields[i]);
  return AddressEntry::FromFields(values);
}

void CIPAddressCtrl::ClearAddress() {
  for (QLineEdit* field : m_fields) field->clear();
  // Otherwise a dot typed next might be dropped as if after an automatic move.
  m_bMovedByDigits = false;
}

void CIPAddressCtrl::TypeText(const QString& text) {
  for (const QChar ch : text) {
    // Each character reads and clears the flag, so only the one right after a move can be skipped.
    // Typing "192." moves to field 1 on the 2, drops the dot, and field 1 stays selected. Other
    // characters are ignored.
    const bool after_move = std::exchange(m_bMovedByDigits, false);
    if (IsDigit(ch)) {
      TypeDigit(ch);
    } else if (ch == QLatin1Char('.') && !after_move) {
      // A "." right after a third digit moved on has done its work already.
      TypeDot();
    }
  }
}

void CIPAddressCtrl::PasteText(const QString& text) {
  const QString pasted = text.trimmed();
  if (pasted.contains(QLatin1Char('.'))) {
    ClearAddress();
    GoToField(0, true);
  }
  TypeText(pasted);
}

int CIPAddressCtrl::IndexOf(const QObject* field) const {
  const auto found = std::find(m_fields.begin(), m_fields.end(), field);
  return found == m_fields.end() ? -1 : static_cast<int>(found - m_fields.begin());
}

void CIPAddressCtrl::GoToField(int index, bool select_all) {
  // Focus moves only if the control already has it, so changing fields never pulls focus in from
  // elsewhere.
  const bool had_focus = isAncestorOf(QApplication::focusWidget());
  const int previous = m_nCurrent;
  m_nCurrent = index;
  QLineEdit* field = Field(index);
  if (had_focus) field->setFocus(Qt::OtherFocusReason);
  if (select_all) {
    field->selectAll();
  } else {
    // Going back leaves the caret at the end of the field, going on at its start.
    field->setCursorPosition(index < previous ? static_cast<int>(field->text().size()) : 0);
  }
}

void CIPAddressCtrl::TypeDigit(QChar digit) {
  QLineEdit* field = Field(m_nCurrent);
  // A full field takes no more digits unless text is selected, which the digit then replaces, as
  // after an automatic move.
  if (!field->hasSelectedText() && field->text().size() >= kFieldDigits) return;
  field->insert(QString(digit));
  // Typing 2, 5, 6 gives "256", which becomes "255".
  if (field->text().toInt() > kMaxFieldValue) field->setText(QString::number(kMaxFieldValue));
  // The move happens only when the third digit lands at the end, so editing inside a full field
  // stays there.
  if (m_nCurrent < kLastField && field->text().size() == kFieldDigits &&
      field->cursorPosition() == kFieldDigits) {
    GoToField(m_nCurrent + 1, true);
    m_bMovedByDigits = true;
  }
}

void CIPAddressCtrl::TypeDot() {
  // A dot in an empty field or in the last field does nothing.
  if (m_nCurrent < kLastField && !Field(m_nCurrent)->text().isEmpty())
    GoToField(m_nCurrent + 1, true);
}

bool CIPAddressCtrl::eventFilter(QObject* watched, QEvent* event) {
  const int index = IndexOf(watched);
  if (index < 0) return QFrame::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::FocusIn:
      // Focus arriving in another field cancels a pending dot skip.
      if (index != m_nCurrent) m_bMovedByDigits = false;
      m_nCurrent = index;
      break;
    case QEvent::KeyPress:
      m_nCurrent = index;
      // Returning true keeps the key from the QLineEdit.
      return HandleKey(index, static_cast<QKeyEvent&>(*event));
    case QEvent::ContextMenu:
      ShowContextMenu(index, static_cast<QContextMenuEvent*>(event)->globalPos());
      return true;
    default:
      break;
  }
  return QFrame::eventFilter(watched, event);
}

bool CIPAddressCtrl::HandleKey(int index, QKeyEvent& key) {
  // The paste shortcut comes first, so the whole clipboard goes through PasteText.
  if (key.matches(QKeySequence::Paste)) {
    PasteText(QApplication::clipboard()->text());
    return true;
  }
  const QLineEdit* field = Field(index);
  // Edge moves need no selection and no modifier, so Shift+Left still extends a selection within
  // the field.
  const bool caret_only = !field->hasSelectedText() && key.modifiers() == Qt::NoModifier;
  const bool at_start = caret_only && field->cursorPosition() == 0;
  const bool at_end = caret_only && field->cursorPosition() == field->text().size();
  const QString text = key.text();
  // Digits and dots never reach the field's own editing; TypeText works on m_nCurrent, just set to
  // this field.
  if (text.size() == 1 && (IsDigit(text[0]) || text[0] == QLatin1Char('.'))) {
    TypeText(text);
    return true;
  }
  m_bMovedByDigits = false;
  switch (key.key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      // Ctrl or Alt with Tab is left to the field.
      if (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
      FocusNeighbour(key.key() == Qt::Key_Tab && !(key.modifiers() & Qt::ShiftModifier));
      return true;
    case Qt::Key_Backspace:
    case Qt::Key_Left:
      // At a field's start, Backspace and Left go to the end of the previous field without
      // deleting. Otherwise, or in field 0, the field handles the key.
      if (!at_start || index == 0) return false;
      GoToField(index - 1, false);
      return true;
    case Qt::Key_Right:
      if (!at_end || index == kLastField) return false;
      GoToField(index + 1, false);
      return true;
    default:
      // Any other character is not part of an address; keys without text edit as usual.
      return text.size() == 1 && text[0].isPrint();
  }
}

// Walks the focus chain from the control, skipping its own fields and other windows' widgets. The
// first enabled, visible widget that takes Tab focus gets focus. If the walk wraps back or ends,
// focus stays put.
void CIPAddressCtrl::FocusNeighbour(bool forward) {
  QWidget* candidate = this;
  for (;;) {
    candidate = forward ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
    if (candidate == this || candidate == nullptr) return;
    if (isAncestorOf(candidate) || candidate->window() != window()) continue;
    if ((candidate->focusPolicy() & Qt::TabFocus) && candidate->isEnabled() &&
        candidate->isVisibleTo(window())) {
      candidate->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return;
    }
  }
}

void CIPAddressCtrl::ShowContextMenu(int index, const QPoint& global_position) {
  QLineEdit* field = Field(index);
  // The standard menu is the caller's to delete, which the unique_ptr does after exec returns.
  std::unique_ptr<QMenu> menu(field->createStandardContextMenu());
  // Paste goes through the typing rules, so that a dotted address fills all four fields.
  for (QAction* action : menu->actions()) {
    if (action->objectName() == QLatin1String("edit-paste")) {
      // The field's own paste slot is cut off, so the action runs only PasteText.
      disconnect(action, &QAction::triggered, field, nullptr);
      connect(action, &QAction::triggered, this,
              [this] { PasteText(QApplication::clipboard()->text()); });
    }
  }
  menu->exec(global_position);
}

}  // namespace tolvane::ui
