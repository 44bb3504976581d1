// The window on a screen at 200% (ctest runs this with QT_SCALE_FACTOR=2): the logo and the icons
// are the drawings made twice the size, in the places and at the sizes the templates give them.
#include <QLabel>
#include <QTest>

#include "res/dialogs.h"
#include "tests/ui/window_test_support.h"
#include "ui/qt/AboutDlg.h"
#include "ui/qt/DialogLayout.h"
#include "ui/qt/TolvaneDlg.h"

namespace res = tolvane::res;
using tolvane::ui::CAboutDlg;
using tolvane::ui::CUpgradeDlg;

namespace {

// The one label of `dialog` that shows a picture.
QLabel* PictureOf(const QWidget& dialog) {
  QLabel* found = nullptr;
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    if (!label->pixmap().isNull()) found = label;
  }
  return found;
}

// The pixels alone, premultiplied as a pixmap holds them, to compare with a drawing's file.
QImage Pixels(const QImage& image) {
  QImage pixels = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  pixels.setDevicePixelRatio(1);
  return pixels;
}

}  // namespace

class HighDpiTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Without the scale the checks below would prove nothing.
    QCOMPARE(qApp->devicePixelRatio(), 2.0);
  }

  void logoDrawnTwiceTheSize() {
    CUpgradeDlg dialog(nullptr, {});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.devicePixelRatio(), 2.0);
    QLabel* logo = PictureOf(dialog);
    QVERIFY(logo);
    const auto units = tolvane::ui::BaseUnitsOf(dialog.font(), &dialog);
    QCOMPARE(logo->geometry(),
             QRect(tolvane::ui::ToPixels(units, 7, 6, 0, 0).topLeft(), QSize(105, 34)));
    QCOMPARE(logo->pixmap().size(), QSize(210, 68));
    QCOMPARE(logo->pixmap().devicePixelRatio(), 2.0);
    QCOMPARE(Pixels(logo->pixmap().toImage()), Pixels(QImage(":/tolvane/logo@2x.png")));
  }

  // The message log's frame at twice the pixels: every side shows, within the dialog.
  void messageLogFramedWhole() {
    CUpgradeDlg dialog(nullptr, {});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* log = dialog.findChild<QWidget*>(tolvane::ui::ControlName(res::IDC_MESSAGES));
    QVERIFY(log);
    QCOMPARE(tolvane::testing::HiddenFrameSides(dialog, *log).join(u','), QString());
  }

  // At twice the pixels each button's text stands clear of its sides, in the main dialog and the
  // About box, and the logo's lettering of the picture's.
  void textsStandClear() {
    CUpgradeDlg dialog(nullptr, {});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(tolvane::testing::CrowdedButtons(dialog, 3).join(u','), QString());
    QVERIFY(PictureOf(dialog));
    QVERIFY(tolvane::testing::DrawingMargin(PictureOf(dialog)->pixmap()) >= 3);
    CAboutDlg about(&dialog);
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QCOMPARE(tolvane::testing::CrowdedButtons(about, 3).join(u','), QString());
  }

  void windowIconDrawnTwiceTheSize() {
    CUpgradeDlg dialog(nullptr, {});
    QCOMPARE(Pixels(dialog.windowIcon().pixmap(QSize(32, 32)).toImage()),
             Pixels(QImage(":/tolvane/app-64.png")));
  }

  void aboutIconDrawnTwiceTheSize() {
    CAboutDlg about(nullptr);
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QLabel* icon = PictureOf(about);
    QVERIFY(icon);
    QCOMPARE(icon->size(), QSize(32, 32));
    QCOMPARE(icon->pixmap().size(), QSize(64, 64));
    QCOMPARE(Pixels(icon->pixmap().toImage()), Pixels(QImage(":/tolvane/app-64.png")));
  }
};

QTEST_MAIN(HighDpiTest)
#include "high_dpi_test.moc"
