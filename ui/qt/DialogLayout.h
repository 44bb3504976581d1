// Builds a dialog from its template in res/dialogs.h. Dialog units become pixels by the dialog
// font's average character width and height, as the Windows dialog manager converts them:
// x * width / 4 and y * height / 8, rounded.
#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>

#include "res/dialogs.h"

class QDialog;

namespace tolvane::ui {

struct DialogBaseUnits {
  int x = 0;  // pixels in four horizontal dialog units: the average character width
  int y = 0;  // pixels in eight vertical dialog units: the character height
};

// The average width is taken over the 52 Latin letters, rounded the platform's way.
DialogBaseUnits BaseUnitsFromMetrics(int width_of_52_letters, int character_height) noexcept;
DialogBaseUnits BaseUnitsOf(const QFont& font, const QPaintDevice* device = nullptr);

QRect ToPixels(const DialogBaseUnits& units, int x, int y, int width, int height) noexcept;

// Gives `dialog` the template's font, fixed client size and caption, and creates its controls as
// children in tab order, each named after its id (see ControlName).
void BuildDialog(const res::DialogTemplate& dialog_template, QDialog& dialog);

QString ControlName(int id);

// The application icon at every size the window has (res::kIconFiles).
QIcon ApplicationIcon();

// What a picture control of the templates (IDB_LOGO, IDI_APP) shows on a screen at
// `device_pixel_ratio`: at 200% the logo drawn twice the size and the icon's 64-pixel image, so
// that neither is scaled up blurred. Its size in the layout is the picture's size at 100%.
QPixmap TemplatePicture(int image, qreal device_pixel_ratio);

// The control with `id` that BuildDialog created, or null.
template <typename Widget>
Widget* DialogItem(const QWidget& dialog, int id) {
  return dialog.findChild<Widget*>(ControlName(id), Qt::FindDirectChildrenOnly);
}

}  // namespace tolvane::ui
