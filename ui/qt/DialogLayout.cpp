#include "ui/qt/DialogLayout.h"

#include <QDialog>
#include <QFontMetrics>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

#include "ui/qt/IPAddressCtrl.h"
#include "ui/qt/Tolvane.h"

namespace tolvane::ui {
namespace {

using res::ControlKind;

// a * b / c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) noexcept {
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

QWidget* CreateEdit(const res::DialogControl& control, QWidget& parent) {
  const bool one_line = !(control.style & res::kMultiLine) || !(control.style & res::kAutoVScroll);
  if (one_line) {
    auto* edit = new QLineEdit(FromText(control.text), &parent);
    edit->setFrame(control.style & res::kBorder);
    edit->setReadOnly(control.style & res::kReadOnly);
    return edit;
  }
  auto* edit = new QPlainTextEdit(FromText(control.text), &parent);
  edit->setReadOnly(control.style & res::kReadOnly);
  edit->setTextInteractionFlags(
      Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
      (control.style & res::kReadOnly ? Qt::NoTextInteraction : Qt::TextEditable));
  edit->setUndoRedoEnabled(false);
  edit->setTabChangesFocus(true);
  edit->setVerticalScrollBarPolicy(control.style & res::kVScroll ? Qt::ScrollBarAlwaysOn
                                                                 : Qt::ScrollBarAlwaysOff);
  edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit->setLineWrapMode(control.style & res::kAutoHScroll ? QPlainTextEdit::NoWrap
                                                          : QPlainTextEdit::WidgetWidth);
  // The client edge: the style's own sunken field, outlined on all four sides. A plain sunken
  // panel draws its bottom and right in the highlight colour, which vanishes against a light face.
  if (control.style & res::kSunkenFrame) edit->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  if (!(control.style & res::kBorder)) edit->setFrameStyle(QFrame::NoFrame);
  return edit;
}

QWidget* CreateControl(const res::DialogControl& control, QWidget& parent) {
  switch (control.kind) {
    case ControlKind::kStaticText: {
      auto* label = new QLabel(FromText(control.text), &parent);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      return label;
    }
    case ControlKind::kEdit:
      return CreateEdit(control, parent);
    case ControlKind::kPushButton: {
      auto* button = new QPushButton(FromText(control.text), &parent);
      // Enter presses the focused button through the dialog, never a default one of Qt's.
      button->setAutoDefault(false);
      button->setDefault(control.style & res::kDefaultButton);
      return button;
    }
    case ControlKind::kIpAddress:
      return new CIPAddressCtrl(&parent);  // the template's text is not shown
    case ControlKind::kBitmap:
    case ControlKind::kIcon: {
      auto* picture = new QLabel(&parent);
      picture->setPixmap(TemplatePicture(control.image, parent.devicePixelRatioF()));
      return picture;
    }
  }
  return nullptr;
}

// Where a push button goes: its box, or where this system's font is wider than the template's, as
// wide as its text and the margins of the style's push buttons need, about the same centre, so
// that the text never reaches its sides.
QRect ButtonPlace(const QPushButton& button, const QRect& box) {
  QStyleOptionButton option;
  option.initFrom(&button);
  const QStyle& style = *button.style();
  const int needed = button.fontMetrics().size(Qt::TextShowMnemonic, button.text()).width() +
                     style.pixelMetric(QStyle::PM_ButtonMargin, &option, &button) +
                     2 * style.pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &button);
  const int more = std::max(0, needed - box.width());
  return box.adjusted(-more / 2, 0, more - more / 2, 0);
}

// The template's font, or the closest this system has.
QFont DialogFont(const res::DialogTemplate& dialog_template) {
  QFont font;
  // The template's face first; where it is missing, sans faces of the same metrics.
  font.setFamilies({FromText(dialog_template.font_face), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                    QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(dialog_template.font_points);
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

}  // namespace

DialogBaseUnits BaseUnitsFromMetrics(int width_of_52_letters, int character_height) noexcept {
  return {(width_of_52_letters / 26 + 1) / 2, character_height};
}

DialogBaseUnits BaseUnitsOf(const QFont& font, const QPaintDevice* device) {
  const QFontMetrics metrics(font, device);
  return BaseUnitsFromMetrics(metrics.horizontalAdvance(QStringLiteral(
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")),
                              metrics.height());
}

QRect ToPixels(const DialogBaseUnits& units, int x, int y, int width, int height) noexcept {
  return QRect(MulDiv(x, units.x, 4), MulDiv(y, units.y, 8), MulDiv(width, units.x, 4),
               MulDiv(height, units.y, 8));
}

QIcon ApplicationIcon() {
  QIcon icon;
  for (const std::string_view file : res::kIconFiles) icon.addFile(FromText(file));
  return icon;
}

QPixmap TemplatePicture(int image, qreal device_pixel_ratio) {
  switch (image) {
    case res::IDB_LOGO: {
      QIcon logo;
      logo.addFile(FromText(res::kLogoBitmap));
      logo.addFile(FromText(res::kLogoBitmap2x));
      return logo.pixmap(QImageReader(FromText(res::kLogoBitmap)).size(), device_pixel_ratio);
    }
    case res::IDI_APP:
      return ApplicationIcon().pixmap(QSize(32, 32), device_pixel_ratio);  // its 32 by 32 image
    default:
      return {};
  }
}

QString ControlName(int id) {
  return id == res::IDC_STATIC ? QStringLiteral("static") : QStringLiteral("control%1").arg(id);
}

void BuildDialog(const res::DialogTemplate& dialog_template, QDialog& dialog) {
  dialog.setFont(DialogFont(dialog_template));
  dialog.setWindowTitle(FromText(dialog_template.caption));
  const DialogBaseUnits units = BaseUnitsOf(dialog.font(), &dialog);
  dialog.setFixedSize(ToPixels(units, 0, 0, dialog_template.width, dialog_template.height).size());

  QWidget* previous_tab_stop = nullptr;
  for (const res::DialogControl& control : dialog_template.controls) {
    QWidget* widget = CreateControl(control, dialog);
    widget->setObjectName(ControlName(control.id));
    const QRect place = ToPixels(units, control.x, control.y, control.width, control.height);
    if (control.kind == ControlKind::kBitmap || control.kind == ControlKind::kIcon) {
      // A picture control takes the size of its picture.
      widget->setGeometry(QRect(place.topLeft(), widget->sizeHint()));
    } else if (control.kind == ControlKind::kPushButton) {
      widget->setGeometry(ButtonPlace(*static_cast<QPushButton*>(widget), place));
    } else if (control.kind == ControlKind::kStaticText) {
      // Where this system lacks the template's face, a label may need a few more pixels than its
      // box: it grows to the right instead of cutting its last letter.
      widget->setGeometry(
          place.adjusted(0, 0, std::max(0, widget->sizeHint().width() - place.width()), 0));
    } else {
      widget->setGeometry(place);
    }
    if (control.kind == ControlKind::kIpAddress) {
      // Its first field is its tab stop.
    } else if (control.style & res::kTabStop) {
      widget->setFocusPolicy(Qt::StrongFocus);
    } else {
      widget->setFocusPolicy(control.kind == ControlKind::kEdit ? Qt::ClickFocus : Qt::NoFocus);
    }
    if (control.style & res::kTabStop) {
      if (previous_tab_stop) QWidget::setTabOrder(previous_tab_stop, widget);
      previous_tab_stop = widget;
    }
  }
}

}  // namespace tolvane::ui
