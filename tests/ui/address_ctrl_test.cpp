// The IPv4 address control, typed into through real key events.
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "tests/ui/window_test_support.h"
#include "ui/qt/IPAddressCtrl.h"

using tolvane::testing::PressKey;
using tolvane::testing::TypeKeys;
using tolvane::ui::CIPAddressCtrl;

// Each test row gets a fresh window holding the control between two buttons, so focus, typed text
// and the caret never carry over from one row to the next.
class AddressCtrlTest : public QObject {
  Q_OBJECT

 private slots:
  // The window must be active before focus is placed, or the key events sent by TypeKeys and
  // PressKey would not reach the control; focusing the control itself is expected to put the caret
  // in its first field.
  void init() {
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    before_ = new QPushButton(QStringLiteral("before"), window_.get());
    control_ = new CIPAddressCtrl(window_.get());
    after_ = new QPushButton(QStringLiteral("after"), window_.get());
    layout->addWidget(before_);
    layout->addWidget(control_);
    layout->addWidget(after_);
    window_->show();
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    control_->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(control_->Field(0)->hasFocus());
  }

  // Deleting the window also deletes its child buttons and control, leaving the raw pointers
  // dangling until the next init() reassigns them.
  void cleanup() { window_.reset(); }

  void typing_data() {
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("paste");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<int>("filled");
    QTest::addColumn<uint>("value");

    QTest::newRow("nothing") << ""
                             << ""
                             << "|||" << 0 << 0u;
    QTest::newRow("typed in one go") << "192.168.1.20"
                                     << ""
                                     << "192|168|1|20" << 4 << 0xC0A80114u;
    QTest::newRow("three fields") << "10.0.7"
                                  << ""
                                  << "10|0|7|" << 3 << 0x0A000700u;
    QTest::newRow("all zero") << "0.0.0.0"
                              << ""
                              << "0|0|0|0" << 4 << 0u;
    // Each field over 255 holds 255: "300", "256" and "999" all become 0xFF.
    QTest::newRow("over 255") << "300.256.1.999"
                              << ""
                              << "255|255|1|255" << 4 << 0xFFFF01FFu;
    // A full third digit does not make the next dot skip an extra field: "45" still lands in the
    // second field.
    QTest::newRow("dot after a third digit") << "123.45"
                                             << ""
                                             << "123|45||" << 2 << 0x7B2D0000u;
    // The second dot, typed into an empty field, is ignored, so "2" fills the second field.
    QTest::newRow("dot in an empty field") << "1..2"
                                           << ""
                                           << "1|2||" << 2 << 0x01020000u;
    QTest::newRow("letters ignored") << "1a2b.3 4"
                                     << ""
                                     << "12|34||" << 2 << 0x0C220000u;
    // The first backspace erases "2"; the second, in the now empty field, only returns to the end
    // of the first field, where "3" follows the kept "1".
    QTest::newRow("backspace goes back") << "1.2\b\b3"
                                         << ""
                                         << "13|||" << 1 << 0x0D000000u;
    QTest::newRow("last field full") << "1.2.3.4567"
                                     << ""
                                     << "1|2|3|255" << 4 << 0x010203FFu;
    QTest::newRow("paste") << ""
                           << "10.20.30.40"
                           << "10|20|30|40" << 4 << 0x0A141E28u;
    // Pasting a whole address replaces what was typed, and the surrounding space and newline are
    // dropped.
    QTest::newRow("paste over typed") << "1.2"
                                      << " 172.16.0.1\n"
                                      << "172|16|0|1" << 4 << 0xAC100001u;
    // Digits pasted without dots go into the field that has the caret.
    QTest::newRow("paste digits at the caret") << "1."
                                               << "25"
                                               << "1|25||" << 2 << 0x01190000u;
  }

  void typing() {
    QFETCH(QString, keys);
    QFETCH(QString, paste);
    QFETCH(QString, fields);
    QFETCH(int, filled);
    QFETCH(uint, value);

    TypeKeys(keys);
    if (!paste.isEmpty()) {
      QGuiApplication::clipboard()->setText(paste);
      PressKey(Qt::Key_V, Qt::ControlModifier);
    }

    QStringList texts;
    for (int i = 0; i < 4; ++i) texts << control_->Field(i)->text();
    QCOMPARE(texts.join(QLatin1Char('|')), fields);
    const tolvane::AddressEntry entry = control_->Entry();
    QCOMPARE(entry.filled_fields, filled);
    QCOMPARE(entry.value, value);
    QCOMPARE(entry.blank, filled == 0);

    // Clearing must reset every field whatever the row left behind.
    control_->ClearAddress();
    const tolvane::AddressEntry cleared = control_->Entry();
    QVERIFY(cleared.blank);
    QCOMPARE(cleared.filled_fields, 0);
    QCOMPARE(cleared.value, 0u);
  }

  // The control is one tab stop, whichever field has the caret.
  void tabLeavesTheControl_data() {
    // Eight rows: Tab and Shift+Tab from each of the four fields.
    QTest::addColumn<int>("field");
    QTest::addColumn<bool>("forward");
    for (int field = 0; field < 4; ++field) {
      QTest::addRow("Tab from field %d", field) << field << true;
      QTest::addRow("Shift+Tab from field %d", field) << field << false;
    }
  }

  void tabLeavesTheControl() {
    QFETCH(int, field);
    QFETCH(bool, forward);
    // Mouse focus places the caret in the chosen field without going through tab order.
    control_->Field(field)->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(control_->Field(field)->hasFocus());
    if (forward) {
      PressKey(Qt::Key_Tab);
    } else {
      PressKey(Qt::Key_Backtab, Qt::ShiftModifier);
    }
    // Leaving forwards reaches the button after the control, and backwards the one before it, from
    // any field.
    QVERIFY((forward ? after_ : before_)->hasFocus());
    // And back in, the caret lands in the first field.
    PressKey(forward ? Qt::Key_Backtab : Qt::Key_Tab, forward ? Qt::ShiftModifier : Qt::NoModifier);
    QVERIFY(control_->Field(0)->hasFocus());
  }

 private:
  // Owns the whole window; the three pointers below are non-owning views of its children.
  std::unique_ptr<QWidget> window_;
  QPushButton* before_ = nullptr;
  QPushButton* after_ = nullptr;
  CIPAddressCtrl* control_ = nullptr;
};

QTEST_MAIN(AddressCtrlTest)
#include "address_ctrl_test.moc"
