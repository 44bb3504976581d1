// Builds a dialog from its template in res/dialogs.h. Dialog units become pixels by the dialog
// font's average character width and height, as the original platform converts them:
// x * width / 4 and y * height / 8, rounded.
#pragma once

#include <QFont>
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

// The control with `id` that BuildDialog created, or null.
template <typename Widget>
Widget* DialogItem(const QWidget& dialog, int id) {
  return dialog.findChild<Widget*>(ControlName(id), Qt::FindDirectChildrenOnly);
}

}  // namespace tolvane::ui
