// msetup_test.cpp - the motor setup dialog and _SM_Setup / _SMN_Setup on the
// simulated bus: the address selector, the checks while typing, on leaving an
// edit and at OK, the conversions of OK, Cancel, records stored without a
// window, lookups by name, and the board looked up again after the dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QtTest>

#include <cmath>
#include <limits>

#include "dialogs_fixture.h"
#include "motor.h"
#include "msetup.h"

using kxdlg::Record;

namespace {

// Fills the record with 0xEE bytes before reading, so a lookup that fails gives a record whose
// fields match none of the values the tests expect, and the comparison fails instead of passing on
// leftover stack data.
SMotorSettings Info(unsigned dev, unsigned mot)
{
    SMotorSettings s;
    std::memset(&s, 0xEE, sizeof s);
    // Refilling after a failed read gives the same 0xEE pattern whatever the failed call left in
    // s.
    if (!_SM_GetInfo(dev, mot, &s))
        std::memset(&s, 0xEE, sizeof s);
    return s;
}

// Reads the board's saved file <dir>/<serial>.hws, e.g. SER1 gives dir/SER1.hws; an empty array
// stands for a file that could not be opened, which is why callers check isEmpty before comparing
// contents.
QByteArray FileBytes(const QTemporaryDir &dir, const char *serial)
{
    QFile f(dir.path() + QStringLiteral("/") + QString::fromLatin1(serial) + QStringLiteral(".hws"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Runs the dialog of _SM_Setup(dev, mot, NULL) and `answer` inside it.
int RunSetup(unsigned dev, int mot, std::function<void(TDlgMotorSetup *)> answer, bool *seen = nullptr)
{
    // The result is what _SM_Setup returns: in these tests the stored motor's index after OK (2
    // for a third motor, 0 when motor 0 is edited) and -1 when nothing is stored; mot -1 asks for
    // a new motor.
    return kxdlg::Answer<TDlgMotorSetup, int>(
        std::move(answer), [&] { return _SM_Setup(dev, mot, nullptr); }, seen);
}

// Selects a type by its exact visible text; a name not in the list records a failure and returns
// from this helper only, so the calling test goes on with the previous type selected.
void SelectType(TDlgMotorSetup *d, const char *name)
{
    const int i = d->CBTyp->findText(QString::fromLatin1(name));
    QVERIFY2(i >= 0, name);
    d->CBTyp->setCurrentIndex(i);
}

}   // namespace

// Each private slot is one test; init builds a single board before every test and cleanup closes
// all boards and checks that no setup dialog is left behind, so no state carries from one test
// into the next.
class TestMotorSetup : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Collects the message boxes shown during a test; tests call Take() to drop what was shown so
    // far before the step they check, then Take() again to get only that step's boxes.
    kxdlg::BoxRecorder *boxes_ = nullptr;

    // Requires exactly count boxes, each with the given owner, text, title and the error icon; the
    // owner is the dialog for checks while typing or leaving an edit and nullptr for the checks of
    // OK. A failed QCOMPARE returns from this helper only.
    void ExpectBoxes(const std::vector<kxdlg::Box> &got, QWidget *owner, const char *text, const char *title,
                     size_t count)
    {
        QCOMPARE(got.size(), count);
        for (const kxdlg::Box &b : got) {
            QCOMPARE(b.owner, owner);
            QCOMPARE(b.text, std::string(text));
            QCOMPARE(b.title, std::string(title));
            QCOMPARE(b.icon, MsgIcon::Error);
        }
    }

private slots:
    // The temporary directory lives for the whole class; every test's board saves land in it.
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void init()
    {
        // Rebuilding the boards before each test gives board 0 with no motors; tests rely on this,
        // e.g. the first _SM_Setup(0, -1, ...) returning index 0 and a refused OK leaving
        // _SM_GetCount(0) at 0.
        QVERIFY(kxdlg::Boards(dir_, "TRUV-kq4:SER1"));
        boxes_ = new kxdlg::BoxRecorder;
    }
    void cleanup()
    {
        // The recorder is deleted and recreated per test, so boxes never leak between tests.
        delete boxes_;
        boxes_ = nullptr;
        _CloseAllDevices();
        // No dialog may outlive its _SM_Setup call; a pointer left set would mean a dialog still
        // open after the test.
        QCOMPARE(_DlgMotorSetup, nullptr);
    }

    // A new motor on a board whose motors hold addresses 1 and 2.
    void addWithUsedAddresses()
    {
        // Two motors added without a window take indexes 0 and 1 and hold addresses 1 and 2, so
        // the new motor opened below is the third.
        SMotorSettings a = Record(1, 0x85, "Alpha"), b = Record(2, 0x01, "Beta");
        QCOMPARE(_SM_Setup(0, -1, &a), 0);
        QCOMPARE(_SM_Setup(0, -1, &b), 1);
        bool seen = false;
        const int r = RunSetup(
            0, -1,
            [&](TDlgMotorSetup *d) {
                QCOMPARE(d, _DlgMotorSetup);
                QCOMPARE(d->windowTitle(), QStringLiteral("Motor Setup"));
                const QString names[2] = {QStringLiteral("Alpha"), QStringLiteral("Beta")};
                // Radio i stands for address i + 1 and carries that number in its Tag property;
                // the two used addresses are disabled and name their motor in the tooltip of both
                // the radio and its panel.
                for (int i = 0; i < 7; ++i) {
                    const bool used = i < 2;
                    QCOMPARE(d->AddrRadio(i)->isEnabled(), !used);
                    QCOMPARE(d->AddrLabel(i)->isEnabled(), !used);
                    QCOMPARE(d->AddrRadio(i)->toolTip(), used ? names[i] : QString());
                    QCOMPARE(d->AddrPanel(i)->toolTip(), used ? names[i] : QString());
                    QCOMPARE(d->AddrLabel(i)->text(), QString::number(i + 1));
                    QCOMPARE(d->AddrRadio(i)->property("Tag").toInt(), i + 1);
                }
                // The eighth button is the unplugged choice with Tag 0 and no panel, and there is
                // no ninth, so eight address buttons exist in all.
                QCOMPARE(d->AddrLabel(7)->text(), QStringLiteral("U"));
                QCOMPARE(d->AddrLabel(7)->toolTip(), QStringLiteral("Unplugged"));
                QCOMPARE(d->AddrRadio(7)->toolTip(), QStringLiteral("Unplugged"));
                QCOMPARE(d->AddrRadio(7)->property("Tag").toInt(), 0);
                QCOMPARE(d->AddrPanel(7), nullptr);
                QCOMPARE(d->AddrRadio(8), nullptr);
                // A new motor starts with no address checked; OK then stores address 0, as checked
                // after the dialog.
                for (int i = 0; i < 8; ++i)
                    QVERIFY(!d->AddrRadio(i)->isChecked());
                // The defaults of a new motor.
                QCOMPARE(d->CBTyp->count(), int(GetMotorTypeCount()));
                // The defaults a new motor shows; OK below stores exactly these, which the checks
                // after the dialog confirm field by field.
                QCOMPARE(d->CBTyp->currentIndex(), 0);
                QCOMPARE(d->EBName->text(), QString());
                QCOMPARE(d->EBCoef->text(), QStringLiteral("1"));
                QCOMPARE(d->EBOffset->text(), QStringLiteral("0"));
                QCOMPARE(d->EBLen->text(), QStringLiteral("5"));
                QCOMPARE(d->EBAccel->text(), QStringLiteral("20"));
                QCOMPARE(d->EBMin->text(), QStringLiteral("5"));
                QCOMPARE(d->EBMax->text(), QStringLiteral("50"));
                QCOMPARE(d->UDMin->Position(), 5);
                QCOMPARE(d->UDMax->Max(), 10000);
                // Both check boxes start disabled because the first type in the list is selected;
                // typeUnits shows which types enable them.
                QVERIFY(!d->ChSteps->isEnabled());
                QVERIFY(!d->ChFix->isEnabled());
                // The captions are compared character for character, so any change to their text
                // must be made here as well.
                QCOMPARE(d->findChild<QLabel *>(QStringLiteral("Label12"))->text(),
                         QStringLiteral("Acceleration lenght:"));
                QCOMPARE(d->findChild<QLabel *>(QStringLiteral("Label1"))->text(), QStringLiteral("Typ:"));
                // Other tests find widgets by these object names with findChild, so renaming one
                // in the form breaks them; this loop pins them all in one place.
                for (const char *n : {"PAddress", "LPokus",  "Label14",  "EBName",  "CBTyp",   "ChSteps",  "ChFix",
                                      "EBCoef",   "LbCoeff", "EBOffset", "LbStart", "EBLen",   "LbLength", "EBAccel",
                                      "EBMin",    "UDMin",   "EBMax",    "UDMax",   "Button1", "Button2"})
                    QVERIFY2(d->findChild<QWidget *>(QString::fromLatin1(n)) != nullptr, n);
                // A screenshot that cannot be saved fails the test.
                QVERIFY(d->grab().save(kxdlg::ScreenshotPath("motor_setup_new.png")));
                // Button1 is OK; with two motors already on the board the new one is stored at
                // index 2.
                d->Button1->click();
            },
            &seen);
        QVERIFY(seen);
        QCOMPARE(r, 2);
        QVERIFY(boxes_->Take().empty());
        // What OK stored from the defaults: no address checked gives address 0, and the empty name
        // is ten zero bytes.
        const SMotorSettings s = Info(0, 2);
        QCOMPARE(int(s.Address), 0);
        QCOMPARE(int(s.TypeCode), 0);
        QCOMPARE(float(s.Position), 0.0f);
        QCOMPARE(float(s.Zero), 0.0f);
        QCOMPARE(float(s.Coefficient), 1.0f);
        QCOMPARE(int32_t(s.TravelLength), 5);
        QCOMPARE(int(s.AccelLength), 20);
        QCOMPARE(int(s.MinStepTime), 5);
        QCOMPARE(int(s.MaxStepTime), 50);
        QCOMPARE(std::string(s.Name, 10), std::string(10, '\0'));
        // OK also saves the board, and the saved file holds exactly one DeviceSettings record.
        QCOMPARE(FileBytes(dir_, "SER1").size(), qsizetype(sizeof(DeviceSettings)));
    }

    // An existing motor shows its settings and OK without a change keeps them.
    // The keyboard: the focus starts on the type box, Tab enters the address
    // group at its checked button only, and Enter presses the focused button
    // (OK anywhere else).
    void keyboardFocus()
    {
        // One motor at address 3, so the third address button is checked when it is edited.
        SMotorSettings a = Record(3, 0x01, "Alpha");
        QCOMPARE(_SM_Setup(0, -1, &a), 0);
        QStringList chain;
        bool seen = false;
        RunSetup(
            0, 0,
            [&](TDlgMotorSetup *d) {
                // Focus checks need the dialog to be the active window; without it focusWidget may
                // not be the dialog's.
                QVERIFY(QTest::qWaitForWindowActive(d));
                QCOMPARE(QApplication::focusWidget(), d->CBTyp);
                // At most 30 Tab presses, so the loop ends even if the focus never comes back to
                // the type box; each focused widget's name is recorded for the comparison after
                // the dialog.
                for (int i = 0; i < 30; ++i) {
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                    chain << QApplication::focusWidget()->objectName();
                    if (QApplication::focusWidget() == d->CBTyp)
                        break;
                }
                // An arrow moves inside the group; the next Tab into it lands there.
                d->AddrRadio(2)->setFocus(Qt::TabFocusReason);
                QTest::keyClick(d->AddrRadio(2), Qt::Key_Right);
                QVERIFY(d->AddrRadio(3)->isChecked());
                d->CBTyp->setFocus(Qt::TabFocusReason);
                QTest::keyClick(d->CBTyp, Qt::Key_Backtab);
                QCOMPARE(QApplication::focusWidget(), d->AddrRadio(3));
                d->Button2->click();
            },
            &seen);
        QVERIFY(seen);
        // The chain holds only RAddr3 of the address group: the one checked button is the group's
        // single Tab stop.
        QCOMPARE(chain, QStringList({"EBCoef", "EBOffset", "EBLen", "EBAccel", "EBMin", "EBMax", "Button1", "Button2",
                                     "EBName", "RAddr3", "CBTyp"}));
        // A new motor, addresses 1 and 3 taken: Tab enters at the first free one.
        SMotorSettings b = Record(1, 0x01, "Beta");
        // Addresses 3 and 1 are now taken, so address 2, radio index 1, is the first free one.
        QCOMPARE(_SM_Setup(0, -1, &b), 1);
        RunSetup(0, -1, [&](TDlgMotorSetup *d) {
            // Only the first free address takes focus from Tab; all others, the unplugged button
            // included, take focus by click only.
            QCOMPARE(d->AddrRadio(1)->focusPolicy(), Qt::StrongFocus);
            for (int i : {0, 2, 3, 4, 5, 6, 7})
                QCOMPARE(d->AddrRadio(i)->focusPolicy(), Qt::ClickFocus);
            d->Button2->click();
        });
    }

    void enterKey()
    {
        SMotorSettings a = Record(3, 0x01, "Alpha");
        QCOMPARE(_SM_Setup(0, -1, &a), 0);
        struct Row {
            const char *focus;
            bool stored;
        };
        // Each row focuses one widget and presses Return: on Cancel nothing is stored (-1); on OK
        // or on any edit or box the default OK fires and motor 0 is stored again (0).
        const Row rows[] = {{"Button2", false}, {"Button1", true}, {"EBCoef", true}, {"EBName", true}, {"CBTyp", true}};
        for (const Row &row : rows) {
            bool seen = false;
            const int r = RunSetup(
                0, 0,
                [&](TDlgMotorSetup *d) {
                    QVERIFY(QTest::qWaitForWindowActive(d));
                    // Found by object name, which addWithUsedAddresses pins.
                    auto *w = d->findChild<QWidget *>(QString::fromLatin1(row.focus));
                    w->setFocus(Qt::TabFocusReason);
                    QCOMPARE(QApplication::focusWidget(), w);
                    QTest::keyClick(w, Qt::Key_Return);
                },
                &seen);
            QVERIFY2(seen, row.focus);
            // Editing motor 0 returns 0 when stored and -1 when cancelled.
            QVERIFY2(r == (row.stored ? 0 : -1), row.focus);
            QVERIFY(boxes_->Take().empty());
        }
    }

    // At the dialog's font every caption, value and choice shows whole, with no
    // control over another: the longest type name, a name of ten wide letters,
    // numbers with sign and exponent.
    void formFitsItsTexts()
    {
        // Extreme values for the fit check: a ten-letter name of wide letters, a tiny negative
        // coefficient, and the widest accel and step-time values the record holds.
        SMotorSettings a = Record(3, 0x6D, "WWWWWWWWWW", -0.000123457f, 100, -128, 65535, 65535);
        // -1234567 shows as -1.23457e+06: six significant digits with an exponent.
        a.StartPosition = -1234567.0f;
        QCOMPARE(_SM_Setup(0, -1, &a), 0);
        bool seen = false;
        RunSetup(
            0, 0,
            [&](TDlgMotorSetup *d) {
                QCOMPARE(d->CBTyp->currentText(), QStringLiteral("R block (synchron)"));
                QCOMPARE(d->EBName->text(), QStringLiteral("WWWWWWWWWW"));
                QCOMPARE(d->EBCoef->text(), QStringLiteral("-0.000123457"));
                QCOMPARE(d->EBOffset->text(), QStringLiteral("-1.23457e+06"));
                // The length shown is the stored length divided by the coefficient: 100 /
                // -0.000123457 is about -809998.6, shown as -809999 at six digits.
                QCOMPARE(d->EBLen->text(), QStringLiteral("-809999"));
                QCOMPARE(d->EBAccel->text(), QStringLiteral("-128"));
                QCOMPARE(d->EBMin->text(), QStringLiteral("65535"));
                // Any text cut off or any control overlapping another is listed; the list is
                // joined into the failure message.
                const QStringList problems = kxdlg::TextProblems(d);
                QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
                QVERIFY(d->grab().save(kxdlg::ScreenshotPath("motor_setup_long_texts.png")));
                d->Button2->click();
            },
            &seen);
        QVERIFY(seen);
    }

    void editedMotorRoundTrip()
    {
        // Stored length 100 with coefficient 0.5 shows as 200; HalfSteps 1 shows as the checked
        // ChSteps box.
        SMotorSettings g = Record(3, 0xC8, "Gamma10chr", 0.5f, 100, 7, 12, 345);
        g.HalfSteps = 1;
        g.StartPosition = 2.5f;
        // A second motor with address 0, to check the unplugged button below.
        SMotorSettings u = Record(0, 0x01, "NoAddr");
        QCOMPARE(_SM_Setup(0, -1, &g), 0);
        QCOMPARE(_SM_Setup(0, -1, &u), 1);
        // Snapshot before an OK with no edits; the record must come back byte for byte, so each
        // display and parse round trip here is exact, e.g. 200 × 0.5 gives 100 again.
        const SMotorSettings before = Info(0, 0);
        QCOMPARE(RunSetup(0, 0,
                          [&](TDlgMotorSetup *d) {
                              QVERIFY(d->AddrRadio(2)->isEnabled());
                              QVERIFY(d->AddrLabel(2)->isEnabled());
                              QVERIFY(d->AddrRadio(2)->isChecked());
                              QCOMPARE(d->AddrRadio(2)->toolTip(), QStringLiteral("Gamma10chr"));
                              QCOMPARE(d->EBName->text(), QStringLiteral("Gamma10chr"));
                              QCOMPARE(d->CBTyp->currentText(), QStringLiteral("R block (4wires)"));
                              QCOMPARE(d->EBCoef->text(), QStringLiteral("0.5"));
                              QCOMPARE(d->EBLen->text(), QStringLiteral("200"));
                              QCOMPARE(d->EBOffset->text(), QStringLiteral("2.5"));
                              QCOMPARE(d->EBAccel->text(), QStringLiteral("7"));
                              QCOMPARE(d->EBMin->text(), QStringLiteral("12"));
                              QCOMPARE(d->EBMax->text(), QStringLiteral("345"));
                              QCOMPARE(d->UDMax->Position(), 345);
                              QVERIFY(d->ChSteps->isChecked());
                              QVERIFY(!d->ChFix->isChecked());
                              QVERIFY(d->grab().save(kxdlg::ScreenshotPath("motor_setup_edit.png")));
                              d->Button1->click();
                          }),
                 0);
        const SMotorSettings after = Info(0, 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(&after), sizeof after),
                 QByteArray(reinterpret_cast<const char *>(&before), sizeof before));

        // Address 0 shows "U" checked, which keeps its hint.
        QCOMPARE(RunSetup(0, 1,
                          [&](TDlgMotorSetup *d) {
                              // Motor 1 has address 0, so the unplugged button is checked; address
                              // 3 is disabled because motor 0 holds it.
                              QVERIFY(d->AddrRadio(7)->isChecked());
                              QCOMPARE(d->AddrRadio(7)->toolTip(), QStringLiteral("Unplugged"));
                              QVERIFY(!d->AddrRadio(2)->isEnabled());
                              d->Button2->click();
                          }),
                 -1);
        QVERIFY(boxes_->Take().empty());
    }

    // Seven significant digits are shown as six, and OK stores what is shown.
    void sixDigitRounding()
    {
        // Coefficient 1 and length 1000001, a value with seven significant digits.
        SMotorSettings m = Record(1, 0x01, "Mega", 1.0f, 1000001);
        QCOMPARE(_SM_Setup(0, -1, &m), 0);
        QCOMPARE(RunSetup(0, 0,
                          [&](TDlgMotorSetup *d) {
                              // Shown at six digits as 1e+06; OK parses the shown text, so 1000000
                              // is stored and the last digit is lost.
                              QCOMPARE(d->EBLen->text(), QStringLiteral("1e+06"));
                              d->Button1->click();
                          }),
                 0);
        QCOMPARE(int32_t(Info(0, 0).TravelLength), 1000000);
    }

    // The checks while typing: the integer edits lose their last characters,
    // the number edits only complain.
    void typingChecks()
    {
        QCOMPARE(RunSetup(0, -1,
                          [&](TDlgMotorSetup *d) {
                              // Each row puts start text in the edit, then types or sets text, and
                              // expects what remains and how many boxes were shown.
                              struct Row {
                                  QLineEdit *edit;
                                  const char *start;
                                  const char *typed;   // keys, or nullptr: the whole text set at once
                                  const char *set;
                                  const char *left;
                                  size_t messages;
                              };
                              // Integer edits drop the last character once per box until the text
                              // parses: 1x2y becomes 1x2, 1x, then 1 (three boxes); 99999999999
                              // needs two cuts to reach nine digits, since ten nines no longer
                              // fits 32 bits; -2147483648 fits and passes.
                              const Row ints[] = {
                                  {d->EBAccel, "", "12a", nullptr, "12", 1},
                                  {d->EBAccel, "", nullptr, "1x2y", "1", 3},
                                  {d->EBAccel, "5", nullptr, "abc", "", 3},
                                  {d->EBAccel, "5", nullptr, "", "", 0},
                                  {d->EBMin, "5", nullptr, "-", "", 1},
                                  {d->EBMax, "5", nullptr, "99999999999", "999999999", 2},
                                  {d->EBMax, "5", nullptr, "-2147483648", "-2147483648", 0},
                              };
                              // Types or sets each row's text and checks what is left and the boxes shown.
                              auto checkRows = [&](const auto &rows, const char *message) {
                                  // Setting the start text may itself show boxes; Take clears them
                                  // so only the row's own change is counted.
                                  for (const Row &row : rows) {
                                      row.edit->setText(QString::fromLatin1(row.start));
                                      boxes_->Take();
                                      if (row.typed != nullptr)
                                          QTest::keyClicks(row.edit, QString::fromLatin1(row.typed));
                                      else
                                          row.edit->setText(QString::fromLatin1(row.set));
                                      QCOMPARE(row.edit->text(), QString::fromLatin1(row.left));
                                      ExpectBoxes(boxes_->Take(), d, message, "Type error", row.messages);
                                  }
                              };
                              checkRows(ints, "Value must be integer!");
                              // Number edits never change the text: a leading number with junk
                              // after it, blanks and an empty text pass silently, while text with
                              // no leading number shows one box.
                              const Row numbers[] = {
                                  {d->EBLen, "", "x", nullptr, "x", 1},
                                  {d->EBLen, "", nullptr, "1abc", "1abc", 0},
                                  {d->EBCoef, "1", nullptr, "", "", 0},
                                  {d->EBOffset, "1", nullptr, "   ", "   ", 0},
                                  {d->EBOffset, "1", nullptr, " -.5e1", " -.5e1", 0},
                                  {d->EBCoef, "1", nullptr, "abc", "abc", 1},
                              };
                              checkRows(numbers, "Value must be number!");
                              d->Button2->click();
                          }),
                 -1);
    }

    // The checks on leaving an edit.
    void exitChecks()
    {
        QCOMPARE(
            RunSetup(0, -1,
                     [&](TDlgMotorSetup *d) {
                         struct Row {
                             QLineEdit *edit;
                             const char *text;
                             const char *left;
                             const char *message;   // nullptr: none
                         };
                         // Accel, Min and Max share one exit check, which replaces a value not
                         // above zero with 1 and shows a box; the coefficient check keeps the text
                         // and complains when it reads as zero, including 1e-50, which no float
                         // can hold.
                         const Row rows[] = {
                             {d->EBAccel, "0", "1", "Value must be higher then zero!"},
                             {d->EBAccel, "-3", "1", "Value must be higher then zero!"},
                             {d->EBMin, "", "1", "Value must be higher then zero!"},
                             {d->EBMax, "7", "7", nullptr},
                             {d->EBCoef, "0", "0", "Value must be different from zero!"},
                             {d->EBCoef, "", "", "Value must be different from zero!"},
                             {d->EBCoef, "1e-50", "1e-50", "Value must be different from zero!"},   // zero as a float
                             {d->EBCoef, "2", "2", nullptr},
                         };
                         for (const Row &row : rows) {
                             row.edit->setText(QString::fromLatin1(row.text));
                             boxes_->Take();
                             // The handlers are called directly here with the edit as their
                             // argument; the focus part below checks that a real focus change runs
                             // them too.
                             if (row.edit == d->EBCoef)
                                 d->EBCoefExit(row.edit);
                             else
                                 d->EBAccelExit(row.edit);
                             QCOMPARE(row.edit->text(), QString::fromLatin1(row.left));
                             const auto got = boxes_->Take();
                             if (row.message == nullptr)
                                 QVERIFY(got.empty());
                             else
                                 ExpectBoxes(got, d, row.message, "Type error", 1);
                         }
                         // The handler runs when the focus moves on to another control.
                         d->activateWindow();
                         // Focus events need an active window; if the dialog does not become
                         // active this part is skipped and only the direct calls above were
                         // checked.
                         if (QTest::qWaitForWindowActive(d)) {
                             d->EBAccel->setFocus(Qt::TabFocusReason);
                             d->EBAccel->setText(QStringLiteral("0"));
                             boxes_->Take();
                             d->EBMin->setFocus(Qt::TabFocusReason);
                             QCOMPARE(d->EBAccel->text(), QStringLiteral("1"));
                             ExpectBoxes(boxes_->Take(), d, "Value must be higher then zero!", "Type error", 1);
                         }
                         d->Button2->click();
                     }),
            -1);
    }

    // What OK stores: float coefficient, truncated length.
    void conversions()
    {
        struct Row {
            const char *what;
            std::function<void(TDlgMotorSetup *)> set;
            std::function<void(const SMotorSettings &)> check;
        };
        // Each row sets some edits, presses OK and checks the stored record; the length stored is
        // the typed length times the coefficient, cut toward zero.
        const Row rows[] = {
            {"0.7 x 10",
             [](TDlgMotorSetup *d) {
                 d->EBCoef->setText("0.7");
                 d->EBLen->setText("10");
             },
             [](const SMotorSettings &s) {
                 // 0.7f is slightly below 0.7, so 10 times it is just under 7 and truncation
                 // stores 6.
                 QCOMPARE(float(s.Coefficient), 0.7f);
                 QCOMPARE(int32_t(s.TravelLength), 6);
             }},
            {"empty length", [](TDlgMotorSetup *d) { d->EBLen->setText(""); },
             [](const SMotorSettings &s) { QCOMPARE(int32_t(s.TravelLength), 0); }},
            {"float start position beyond the float range", [](TDlgMotorSetup *d) { d->EBOffset->setText("1e39"); },
             [](const SMotorSettings &s) { QVERIFY(std::isinf(s.StartPosition) && s.StartPosition > 0); }},
            {"negative length", [](TDlgMotorSetup *d) { d->EBLen->setText("-2.9"); },
             [](const SMotorSettings &s) { QCOMPARE(int32_t(s.TravelLength), -2); }},
            {"box checked before a 2-wire type",
             [](TDlgMotorSetup *d) {
                 // The boxes are checked while a 4-wire type enables them, then the 2-wire type
                 // disables them; OK still stores both as 1, the checked state and not the enabled
                 // state.
                 SelectType(d, "X (4wires)");
                 d->ChSteps->setChecked(true);
                 d->ChFix->setChecked(true);
                 SelectType(d, "X (2wires)");
             },
             [](const SMotorSettings &s) {
                 QCOMPARE(int(s.TypeCode), 0x01);
                 QCOMPARE(int(s.HalfSteps), 1);
                 QCOMPARE(int(s.AutoRelease), 1);
             }},
            {"address 5, 10-character name",
             [](TDlgMotorSetup *d) {
                 // Radio index 4 is address 5; the twelve-letter name is cut to its first ten
                 // bytes with no terminator inside the field.
                 d->AddrRadio(4)->setChecked(true);
                 d->EBName->setText("abcdefghijkl");
             },
             [](const SMotorSettings &s) {
                 QCOMPARE(int(s.Address), 5);
                 QCOMPARE(std::string(s.Name, 10), std::string("abcdefghij"));
             }},
            {"UTF-8 name cut at a character",
             [](TDlgMotorSetup *d) {
                 // Nine ASCII letters and one two-byte character make 11 bytes; the cut keeps nine
                 // bytes and a zero rather than half of the character.
                 d->EBName->setText(QString::fromUtf8("abcdefghi\xc4\x8d"));   // 10 characters, 11 bytes
             },
             [](const SMotorSettings &s) { QCOMPARE(std::string(s.Name, 10), std::string("abcdefghi\0", 10)); }},
        };
        for (const Row &row : rows) {
            // Fresh boards per row, so Info(0, 0) is always the motor this row just stored.
            QVERIFY(kxdlg::Boards(dir_, "TRUV-kq4:SER1"));
            const int r = RunSetup(0, -1, [&](TDlgMotorSetup *d) {
                row.set(d);
                d->Button1->click();
            });
            QVERIFY2(r == 0, row.what);
            row.check(Info(0, 0));
            // A QCOMPARE failing inside the check lambda returns from the lambda only, so the row
            // is named here for the log.
            if (QTest::currentTestFailed())
                qWarning("failed row: %s", row.what);
            QVERIFY(boxes_->Take().empty());
        }
    }

    // The dialog opens centred over the application's active main window (the
    // host's "Setup Motor" runs _SMN_Setup from it); with no window shown it
    // opens where the platform puts it, on the screen.
    void centredOverTheActiveMainWindow()
    {
        SMotorSettings a = Record(1, 0x85, "Alpha");
        QCOMPARE(_SM_Setup(0, -1, &a), 0);
        QRect noWindow;
        // No window of the application is shown yet, so the dialog opens wherever the platform
        // places it.
        RunSetup(0, 0, [&](TDlgMotorSetup *d) {
            noWindow = d->frameGeometry();
            d->Button2->click();
        });
        QVERIFY2(QGuiApplication::primaryScreen()->geometry().contains(noWindow), "on the screen");

        QMainWindow main;
        main.setGeometry(130, 250, 340, 240);
        main.show();
        main.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&main));
        // Opens the dialog through _SMN_Setup and returns its frame; an empty rectangle when the
        // dialog never appeared.
        auto dialogFrame = [] {
            QRect frame;
            bool seen = false;
            kxdlg::Answer<TDlgMotorSetup, bool>(
                [&](TDlgMotorSetup *d) {
                    frame = d->frameGeometry();
                    d->Button2->click();
                },
                [] { return _SMN_Setup("Alpha"); }, &seen);
            return seen ? frame : QRect();
        };
        const QPoint centre = dialogFrame().center(), want = main.frameGeometry().center();
        // The centres may differ by up to two pixels in total, allowing for rounding of odd frame
        // sizes.
        QVERIFY2((centre - want).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("dialog centre (%1,%2), window centre (%3,%4)")
                                .arg(centre.x())
                                .arg(centre.y())
                                .arg(want.x())
                                .arg(want.y())));
        // A window at the top of the screen: the dialog, taller, stays on it.
        main.move(130, 0);
        // With the window at the top edge, centring vertically would push the dialog above the
        // screen; it keeps the horizontal centre but stays inside the available area.
        const QRect top = dialogFrame();
        QCOMPARE(top.center().x(), main.frameGeometry().center().x());
        QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(top));
    }

    // At OK each number must fit its field of the record: typed values that
    // are stored, and values refused with a box naming the field while the
    // dialog stays open with the text as typed.
    void okRefusesWhatTheFieldCannotHold()
    {
        struct Row {
            const char *field;   // object name of the edit
            const char *text;
            const char *refused;   // the box's text; nullptr: stored
            int64_t stored;        // the record's value when stored
            const char *coef = "1";
        };
        // Accel must fit 0..127 and the step times 0..65535; the length must fit 32 bits after
        // multiplying by the coefficient, so with coefficient 100, 21474836 gives 2147483600 and
        // is stored, while 21474837 gives 2147483700 and is refused, and the message shows the
        // range in typed units, ±2147483647 / 100 at six digits.
        const Row rows[] = {
            {"EBAccel", "0", nullptr, 0},
            {"EBAccel", "127", nullptr, 127},
            {"EBAccel", "128", "Acceleration lenght must be from 0 to 127!", 0},
            {"EBAccel", "200", "Acceleration lenght must be from 0 to 127!", 0},
            {"EBAccel", "-3", "Acceleration lenght must be from 0 to 127!", 0},
            {"EBMin", "0", nullptr, 0},
            {"EBMin", "12345", nullptr, 12345},   // above the up-down's range
            {"EBMin", "65536", "Min step time must be from 0 to 65535!", 0},
            {"EBMin", "-1", "Min step time must be from 0 to 65535!", 0},
            {"EBMax", "65535", nullptr, 65535},
            {"EBMax", "65536", "Max step time must be from 0 to 65535!", 0},
            {"EBMax", "999999999", "Max step time must be from 0 to 65535!", 0},
            {"EBLen", "2147483647", nullptr, 2147483647},
            {"EBLen", "-2147483648.9", nullptr, -2147483648LL},
            {"EBLen", "2147483648", "Length must be from -2.14748e+09 to 2.14748e+09 mm!", 0},
            {"EBLen", "-2147483649", "Length must be from -2.14748e+09 to 2.14748e+09 mm!", 0},
            {"EBLen", "1e300", "Length must be from -2.14748e+09 to 2.14748e+09 mm!", 0},
            {"EBLen", "inf", "Length must be from -2.14748e+09 to 2.14748e+09 mm!", 0},
            {"EBLen", "nan", "Length must be from -2.14748e+09 to 2.14748e+09 mm!", 0},
            {"EBLen", "21474836", nullptr, 2147483600, "100"},
            {"EBLen", "21474837", "Length must be from -2.14748e+07 to 2.14748e+07 mm!", 0, "100"},
            {"EBLen", "-21474837", "Length must be from -2.14748e+07 to 2.14748e+07 mm!", 0, "-100"},
        };
        for (const Row &row : rows) {
            const QByteArray what = QByteArray(row.field) + " " + row.text;
            QVERIFY(kxdlg::Boards(dir_, "TRUV-kq4:SER1"));
            bool stillOpen = false;
            QString textAfter;
            std::vector<kxdlg::Box> got;
            const int r = RunSetup(0, -1, [&](TDlgMotorSetup *d) {
                // Max is set to 65535 so that large Min values do not trip the check that Max is
                // above Min.
                d->EBCoef->setText(row.coef);
                d->EBMax->setText("65535");
                auto *edit = d->findChild<QLineEdit *>(row.field);
                edit->setText(row.text);
                // Drops boxes from the typing checks, so only OK's own boxes are compared.
                boxes_->Take();
                d->Button1->click();
                // Whether the dialog is still visible after OK tells whether OK was refused; a
                // refused dialog is then closed with Cancel so RunSetup returns.
                stillOpen = d->isVisible();
                textAfter = edit->text();
                got = boxes_->Take();
                if (stillOpen)
                    d->Button2->click();
            });
            if (row.refused != nullptr) {
                // A refused OK stores nothing, returns -1, leaves the typed text untouched, and
                // shows one box with no owner.
                QVERIFY2(r == -1 && stillOpen, what);
                QVERIFY2(textAfter == row.text, what);
                QCOMPARE(_SM_GetCount(0), 0);
                ExpectBoxes(got, nullptr, row.refused, "Type error", 1);
            } else {
                QVERIFY2(r == 0 && got.empty(), what);
                const SMotorSettings s = Info(0, 0);
                const std::string field = row.field;
                // Picks the record field that belongs to the edit; any other edit name means the
                // length.
                const int64_t value = field == "EBAccel" ? s.AccelLength
                                      : field == "EBMin" ? s.MinStepTime
                                      : field == "EBMax" ? s.MaxStepTime
                                                         : s.TravelLength;
                QVERIFY2(value == row.stored, what + " stored " + QByteArray::number(qint64(value)));
            }
        }
    }

    // The checks of OK keep the dialog open.
    void okChecks()
    {
        QCOMPARE(RunSetup(0, -1,
                          [&](TDlgMotorSetup *d) {
                              // Min 60 above Max 50 is refused, and the test expects Min at 1 and
                              // Max at 20 after the box; the steps below start from those values.
                              d->EBMin->setText("60");
                              d->EBMax->setText("50");
                              d->Button1->click();
                              QVERIFY(d->isVisible());
                              ExpectBoxes(boxes_->Take(), nullptr, "Max step time must be higher then Min step time!",
                                          "Type error", 1);
                              QCOMPARE(d->EBMin->text(), QStringLiteral("1"));
                              QCOMPARE(d->EBMax->text(), QStringLiteral("20"));

                              d->EBCoef->setText("0");
                              d->Button1->click();
                              QVERIFY(d->isVisible());
                              ExpectBoxes(boxes_->Take(), nullptr, "Coefficient must be different from zero!",
                                          "Type error", 1);
                              QCOMPARE(d->EBCoef->text(), QStringLiteral("1"));

                              // 1e-60 reads as zero in a float, so it is refused like 0.
                              d->EBCoef->setText("1e-60");   // no float holds it: zero
                              d->Button1->click();
                              ExpectBoxes(boxes_->Take(), nullptr, "Coefficient must be different from zero!",
                                          "Type error", 1);

                              // inf is refused as not a number and the coefficient goes back to 1.
                              d->EBCoef->setText("inf");
                              d->Button1->click();
                              QVERIFY(d->isVisible());
                              ExpectBoxes(boxes_->Take(), nullptr, "Value must be number!", "Type error", 1);
                              QCOMPARE(d->EBCoef->text(), QStringLiteral("1"));

                              d->EBMin->setText("");
                              boxes_->Take();
                              d->Button1->click();
                              QVERIFY(d->isVisible());
                              ExpectBoxes(boxes_->Take(), nullptr, "Value must be integer!", "Type error", 1);

                              d->EBMin->setText("30");
                              d->EBMax->setText("30");
                              d->EBAccel->setText("");
                              d->Button1->click();
                              QVERIFY(d->isVisible());
                              ExpectBoxes(boxes_->Take(), nullptr, "Value must be integer!", "Type error", 1);

                              d->EBAccel->setText("9");
                              // Min and Max both 30 pass: the check refuses only Max below Min.
                              d->Button1->click();   // equal step times pass
                          }),
                 0);
        const SMotorSettings s = Info(0, 0);
        QCOMPARE(int(s.MinStepTime), 30);
        QCOMPARE(int(s.MaxStepTime), 30);
        QCOMPARE(int(s.AccelLength), 9);

        // The title-bar close after a refused OK runs the checks but stores nothing.
        QCOMPARE(RunSetup(0, -1,
                          [&](TDlgMotorSetup *d) {
                              // Min 60 is above the Max of 20 left by the refusal, so this OK is
                              // refused too.
                              d->EBMin->setText("60");
                              d->Button1->click();
                              boxes_->Take();
                              d->EBMin->setText("70");
                              // The title-bar close runs the same checks as OK: with Min 70 the
                              // dialog stays open.
                              d->close();
                              QVERIFY(d->isVisible());   // 70 > 20 still refused
                              boxes_->Take();
                              d->EBMin->setText("10");
                              d->close();
                              // With Min 10 the close succeeds and the dialog holds the accepted
                              // record, yet RunSetup returns -1 and the motor count stays at the
                              // one stored above.
                              QVERIFY(!d->isVisible());
                              QVERIFY(d->Confirmed());
                              QCOMPARE(int(d->Settings().MinStepTime), 10);
                          }),
                 -1);
        QCOMPARE(_SM_GetCount(0), 1);
    }

    // Units from the axis letter, check boxes by drive.
    void typeUnits()
    {
        QCOMPARE(
            RunSetup(0, -1,
                     [&](TDlgMotorSetup *d) {
                         struct Row {
                             const char *type;
                             bool boxes;
                             const char *coeff, *unit;
                         };
                         // Types named R use degrees and the others millimetres; the check boxes
                         // are enabled only for the 4-wire and synchron types.
                         const Row rows[] = {
                             {"R block (4wires)", true, "step/deg", "deg"},   {"X (2wires)", false, "step/mm", "mm"},
                             {"R block (synchron)", true, "step/deg", "deg"}, {"R (2wires)", false, "step/deg", "deg"},
                             {"Z (4wires)", true, "step/mm", "mm"},           {"None", false, "step/mm", "mm"},
                         };
                         for (const Row &row : rows) {
                             SelectType(d, row.type);
                             QCOMPARE(d->ChSteps->isEnabled(), row.boxes);
                             QCOMPARE(d->ChFix->isEnabled(), row.boxes);
                             QCOMPARE(d->LbCoeff->text(), QString::fromLatin1(row.coeff));
                             QCOMPARE(d->LbStart->text(), QString::fromLatin1(row.unit));
                             QCOMPARE(d->LbLength->text(), QString::fromLatin1(row.unit));
                         }
                         d->Button2->click();
                     }),
            -1);
    }

    // The up-downs step their edit's number inside 1..10000, without wrapping.
    void upDowns()
    {
        QCOMPARE(RunSetup(0, -1,
                          [&](TDlgMotorSetup *d) {
                              // The order of the two arrow buttons is not assumed; each is found
                              // by its arrow type.
                              const auto arrows = d->UDMin->findChildren<QToolButton *>();
                              QCOMPARE(arrows.size(), qsizetype(2));
                              QToolButton *up = arrows[0]->arrowType() == Qt::UpArrow ? arrows[0] : arrows[1];
                              QToolButton *down = up == arrows[0] ? arrows[1] : arrows[0];
                              // Up from the default 5 gives 6; down from 1 stays at 1 because the
                              // range starts there and does not wrap.
                              up->click();
                              QCOMPARE(d->EBMin->text(), QStringLiteral("6"));
                              d->EBMin->setText("1");
                              down->click();
                              QCOMPARE(d->EBMin->text(), QStringLiteral("1"));
                              d->EBMax->setText("10000");
                              // Key Up at 10000 stays at 10000; Key Down gives 9999 and the
                              // up-down's position follows the edit.
                              QTest::keyClick(d->EBMax, Qt::Key_Up);
                              QCOMPARE(d->EBMax->text(), QStringLiteral("10000"));
                              QTest::keyClick(d->EBMax, Qt::Key_Down);
                              QCOMPARE(d->EBMax->text(), QStringLiteral("9999"));
                              QCOMPARE(d->UDMax->Position(), 9999);
                              d->Button1->click();
                          }),
                 0);
        QCOMPARE(int(Info(0, 0).MinStepTime), 1);
        QCOMPARE(int(Info(0, 0).MaxStepTime), 9999);
        QVERIFY(boxes_->Take().empty());
    }

    // Cancel, Esc and the title-bar close store and save nothing.
    void cancelStoresNothing()
    {
        SMotorSettings m = Record(1, 0x85, "Keep");
        QCOMPARE(_SM_Setup(0, -1, &m), 0);
        const SMotorSettings before = Info(0, 0);
        const QByteArray file = FileBytes(dir_, "SER1");
        QVERIFY(!file.isEmpty());
        // Three ways to close without OK; each must leave both the record and the saved file
        // unchanged, even after edits to name, accel and address.
        std::function<void(TDlgMotorSetup *)> ways[] = {
            [](TDlgMotorSetup *d) { d->Button2->click(); },
            [](TDlgMotorSetup *d) { QTest::keyClick(d, Qt::Key_Escape); },
            [](TDlgMotorSetup *d) { d->close(); },
        };
        for (auto &close : ways) {
            const int r = RunSetup(0, 0, [&](TDlgMotorSetup *d) {
                d->EBName->setText("Changed");
                d->EBAccel->setText("99");
                d->AddrRadio(6)->setChecked(true);
                close(d);
            });
            QCOMPARE(r, -1);
            const SMotorSettings after = Info(0, 0);
            QCOMPARE(std::memcmp(&after, &before, sizeof after), 0);
            QCOMPARE(FileBytes(dir_, "SER1"), file);
        }
        // Cancelling a new motor adds nothing, so the count stays at one.
        QCOMPARE(RunSetup(0, -1, [](TDlgMotorSetup *d) { d->Button2->click(); }), -1);
        QCOMPARE(_SM_GetCount(0), 1);
    }

    // Records go in without a window; bad indexes and repeated addresses fail.
    void recordWithoutWindow()
    {
        SMotorSettings a = Record(1, 0x01, "A"), b = Record(2, 0x01, "B"), dup = Record(2, 0x01, "Dup");
        SMotorSettings u1 = Record(0, 0x01, "U1"), u2 = Record(0, 0x01, "U2");
        struct Row {
            unsigned dev;
            int mot;
            const SMotorSettings *s;
            int result;
        };
        // Adds take the next index; an address already held by another motor is refused, but
        // giving motor 1 its own address 2 again replaces it; index 2 on a two-motor board, board
        // 1 of a single-board list, a null record with a bad index and a negative index other than
        // -1 all fail; address 0 is accepted once.
        const Row rows[] = {
            {0, -1, &a, 0},      {0, -1, &b, 1},  {0, -1, &dup, -1}, {0, 0, &dup, -1},
            {0, 1, &dup, 1},     {0, 2, &a, -1},  {1, -1, &a, -1},   {1, 0, nullptr, -1},
            {0, 5, nullptr, -1}, {0, -1, &u1, 2}, {0, -7, &u2, -1},
        };
        for (const Row &row : rows) {
            bool seen = false;
            const int r = kxdlg::Answer<TDlgMotorSetup, int>([](TDlgMotorSetup *d) { d->Button2->click(); },
                                                             [&] { return _SM_Setup(row.dev, row.mot, row.s); }, &seen);
            QCOMPARE(r, row.result);
            // A record given directly must never open the dialog, even for rows that fail.
            QVERIFY(!seen);
            QCOMPARE(_DlgMotorSetup, nullptr);
        }
        QCOMPARE(_SM_GetCount(0), 3);
        // Motor 1 was replaced by the Dup record, so the count stays at three.
        QCOMPARE(std::string(Info(0, 1).Name), std::string("Dup"));
        // "U" while another motor has no address: refused by the board.
        QCOMPARE(RunSetup(0, -1,
                          [](TDlgMotorSetup *d) {
                              // U1 already holds address 0, so a second unplugged motor is refused
                              // by the board and OK returns -1.
                              d->AddrRadio(7)->setChecked(true);
                              d->Button1->click();
                          }),
                 -1);
        QCOMPARE(_SM_GetCount(0), 3);
    }

    // _SMN_Setup edits the first motor of the name over all boards.
    void setupByName()
    {
        QVERIFY(kxdlg::Boards(dir_, "TRUV-kq4:SER1,TRUV-kq4:SER2"));
        // The name Same appears on board 0 at index 1 and on board 1 at index 0.
        SMotorSettings o = Record(1, 0x01, "Other"), s0 = Record(2, 0x01, "Same"), s1 = Record(1, 0x01, "Same");
        QCOMPARE(_SM_Setup(0, -1, &o), 0);
        QCOMPARE(_SM_Setup(0, -1, &s0), 1);
        QCOMPARE(_SM_Setup(1, -1, &s1), 0);
        bool seen = false;
        const bool ok = kxdlg::Answer<TDlgMotorSetup, bool>(
            [](TDlgMotorSetup *d) {
                // Boards are searched in order, so the first Same found is board 0, motor 1.
                QCOMPARE(d->DeviceIndex(), 0);
                QCOMPARE(d->MotorIndex(), 1);
                QCOMPARE(d->EBName->text(), QStringLiteral("Same"));
                d->EBAccel->setText("33");
                d->Button1->click();
            },
            [] { return _SMN_Setup("Same"); }, &seen);
        QVERIFY(seen);
        QVERIFY(ok);
        QCOMPARE(int(Info(0, 1).AccelLength), 33);
        // Only the first match is edited; the one on board 1 keeps accel 20.
        QCOMPARE(int(Info(1, 0).AccelLength), 20);
        const auto cancel = [](TDlgMotorSetup *d) { d->Button2->click(); };
        // Cancel makes _SMN_Setup return false; an unknown name returns false without opening the
        // dialog, and so does a null name.
        QVERIFY(!(kxdlg::Answer<TDlgMotorSetup, bool>(cancel, [] { return _SMN_Setup("Same"); })));
        QVERIFY(!(kxdlg::Answer<TDlgMotorSetup, bool>(
            cancel, [] { return _SMN_Setup("Nobody"); }, &seen)));
        QVERIFY(!seen);
        QVERIFY(!_SMN_Setup(nullptr));
    }

    // The edited motor cannot be read: a box, and the defaults.
    void cantLoadMotorInfo()
    {
        // Motor 5 does not exist on the empty board, so showing the dialog shows one error box
        // owned by it and leaves the defaults with no address checked.
        TDlgMotorSetup d(nullptr, 0, 5);
        d.show();
        ExpectBoxes(boxes_->Take(), &d, "Can't load motor info!", "Error", 1);
        QCOMPARE(d.EBCoef->text(), QStringLiteral("1"));
        QCOMPARE(d.EBLen->text(), QStringLiteral("5"));
        for (int i = 0; i < 8; ++i)
            QVERIFY(!d.AddrRadio(i)->isChecked());
        d.hide();
    }

    // The thread's timers run while the dialog is open, with no lock held: a
    // board found meanwhile is listed. A list emptied and refilled meanwhile
    // holds another board at the index, which gets nothing.
    void timersRunWhileOpen()
    {
        int fired = 0;
        // A timer owned by the dialog fires every 5 ms while it is open; the first firing
        // refreshes and finds the attached SER2, the third presses Cancel, showing that the
        // dialog's loop keeps running timers.
        QCOMPARE(RunSetup(0, -1,
                          [&](TDlgMotorSetup *d) {
                              simbus::Attach("TRUV-kq4", "SER2");
                              auto *t = new QTimer(d);
                              QObject::connect(t, &QTimer::timeout, d, [&fired, d] {
                                  if (++fired == 1)
                                      QCOMPARE(_RefreshDevices(), 2);
                                  if (fired == 3)
                                      d->Button2->click();
                              });
                              t->start(5);
                          }),
                 -1);
        QCOMPARE(fired, 3);
        QCOMPARE(_GetDevicesCount(), 2u);

        QCOMPARE(RunSetup(0, -1,
                          [&](TDlgMotorSetup *d) {
                              // The list is emptied and refilled while the dialog is open, so
                              // index 0 now holds SER9, not the board the dialog was opened for;
                              // OK returns -1 and the new board gets no motor.
                              _CloseAllDevices();
                              simbus::Reset("TRUV-kq4:SER9");
                              QCOMPARE(_RefreshDevices(), 1);
                              d->Button1->click();
                          }),
                 -1);
        QCOMPARE(_SM_GetCount(0), 0);
    }
};

// Creates the application and runs every private slot in order, with init and cleanup around each;
// the moc include supplies the meta code for the Q_OBJECT class defined in this file.
QTEST_MAIN(TestMotorSetup)
#include "msetup_test.moc"
