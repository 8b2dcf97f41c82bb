// Tavelcommands.cpp - the control window's motor commands: the "Move to..."
// group (Set target, Move abs, Move rel, Stop, the Zero box), Run All and Stop
// All, the check of the destination text, and the popup menu's motor entries
// (Setup, Initialize, Set zero, Reset, Release, Remove, Release all), with the
// number texts they read and write.
#include "Tavelwindow.h"

#include <QAction>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <stdexcept>
#include <stdlib.h>

#include "msetup.h"

namespace {

constexpr char kSelectMotor[] = "You must select motor from the list!";
constexpr char kUnplugged[] = "!\nDevice is unpluged";
constexpr char kCantReset[] = "Can't reset";
constexpr char kResetRunning[] = "Attempt to reset running motor failed.\rStop the motor before reset please.";

// The error a command lets escape when a text is not a floating point number.
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const std::string &text) : std::runtime_error(text) {}
};

using msetup::CLocale;
using msetup::CLocaleScope;

}   // namespace

using tavel::Alive;
using tavel::kError;

// ---- Number texts --------------------------------------------------------------

QString tavel::DecimalSeparator()
{
    const QString sep = QLocale().decimalPoint();
    return sep.isEmpty() ? QStringLiteral(".") : sep;
}

int tavel::ScanFloat(const QString &text, float *value)
{
    const QByteArray bytes = text.toUtf8();
    float v = 0.0f;
    int n;
    {
        CLocaleScope c;
        n = std::sscanf(bytes.constData(), "%g", &v);
    }
    if (n == 1 && value != nullptr)
        *value = v;
    return n;
}

bool tavel::TextToFloat(const QString &text, double *value)
{
    const QString sep = DecimalSeparator();
    const qsizetype n = text.size();
    qsizetype i = 0;
    std::string buf;   // the number in C form
    auto digit = [&](qsizetype k) { return k < n && text[k] >= QLatin1Char('0') && text[k] <= QLatin1Char('9'); };
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        buf += static_cast<char>(text[i++].unicode());
    int digits = 0;
    bool separator = false;
    for (;;) {
        if (digit(i)) {
            buf += static_cast<char>(text[i++].unicode());
            ++digits;
        } else if (!separator && QStringView(text).mid(i).startsWith(sep)) {
            buf += '.';
            separator = true;
            i += sep.size();
        } else {
            break;
        }
    }
    if (digits == 0)
        return false;
    if (i < n && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        buf += 'e';
        ++i;
        if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
            buf += static_cast<char>(text[i++].unicode());
        int exponentDigits = 0;
        while (digit(i)) {
            buf += static_cast<char>(text[i++].unicode());
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return false;
    }
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    if (i != n)
        return false;
    const double v = strtod_l(buf.c_str(), nullptr, CLocale());
    if (!std::isfinite(v))
        return false;   // beyond the double range
    if (value != nullptr)
        *value = v;
    return true;
}

QString tavel::FloatToStr(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    char buf[64];
    {
        CLocaleScope c;
        std::snprintf(buf, sizeof buf, "%.15g", value);
        const char *e = std::strchr(buf, 'e');
        if (e != nullptr && std::atoi(e + 1) == -5) {
            // 0.00001 up to 0.0001 stays in fixed notation: 15 significant digits.
            std::snprintf(buf, sizeof buf, "%.19f", value);
            char *end = buf + std::strlen(buf);
            while (end > buf && end[-1] == '0')
                *--end = '\0';
            if (end > buf && end[-1] == '.')
                *--end = '\0';
        }
    }
    std::string s(buf);
    const size_t e = s.find('e');
    if (e != std::string::npos) {
        // "1.5e-07" -> "1.5E-7", "1e+20" -> "1E20"
        std::string mantissa = s.substr(0, e);
        const int exponent = std::atoi(s.c_str() + e + 1);
        s = mantissa + "E" + std::to_string(exponent);
    }
    QString out = QString::fromLatin1(s.c_str());
    const QString sep = DecimalSeparator();
    if (sep != QStringLiteral("."))
        out.replace(QLatin1Char('.'), sep);
    return out;
}

// ---- Motor commands ------------------------------------------------------------------------

// The per-row loop of the motor commands. With no row selected: the one
// message. Otherwise, for each row selected when the command starts: a row
// whose lamp is red gets `unpluggedPhrase` + name + the unplugged text, any
// other row `act`(row, name). A box ends the loop when it ended the window,
// and so does `act` returning false. True when every row was visited.
template <class Act> bool TDlgTavel::ForEachSelectedMotor(const std::string &unpluggedPhrase, Act &&act)
{
    const std::vector<QTreeWidgetItem *> rows = SelectedRows();
    if (rows.empty()) {
        Report(kSelectMotor, kError);
        return false;
    }
    for (QTreeWidgetItem *row : rows) {
        const std::string name = RowName(row);
        if (ImageIndex(row) <= 0) {
            if (!Report(unpluggedPhrase + name + kUnplugged, kError))
                return false;
            continue;
        }
        if (!act(row, name))
            return false;
    }
    return true;
}

void TDlgTavel::BttnSetClick(QObject *)
{
    const std::string phrase = "Can't set destination for motor ";
    ForEachSelectedMotor(phrase, [&](QTreeWidgetItem *row, const std::string &name) {
        unsigned dev = 0, mot = 0;
        bool done = false;
        if (_SM_GetIndex(&dev, &mot, name.c_str(), RowSerial(row), -1) != 0) {
            double value = 0.0;
            const QString text = EbDestination->text();
            if (!tavel::TextToFloat(text, &value))
                throw EConvertError("'" + text.toStdString() + "' is not a valid floating point value");
            done = _SM_SetDestination(dev, mot, value);
        }
        if (!done)
            return Report(phrase + name + "!", kError);
        row->setText(3 + 1, EbDestination->text());
        return true;
    });
}

void TDlgTavel::BttnMoveAbsClick(QObject *Sender)
{
    const bool relative = Sender == BttnMoveRel;
    float value = 0.0f;
    (void)tavel::ScanFloat(EbDestination->text(), &value);
    const std::string phrase = "Can't move with motor ";
    ForEachSelectedMotor(phrase, [&](QTreeWidgetItem *row, const std::string &name) {
        if (!_SMN_Move(name.c_str(), static_cast<double>(value), relative, 0))
            return Report(phrase + name + "!", kError);
        SetImageIndex(row, 2);
        row->setText(4 + 1, tavel::FloatToStr(_SMN_GetTarget(name.c_str())));
        return true;
    });
}

void TDlgTavel::BttnStopClick(QObject *)
{
    const std::string phrase = "Can't stop motor ";
    ForEachSelectedMotor(phrase, [&](QTreeWidgetItem *row, const std::string &name) {
        unsigned dev = 0, mot = 0;
        const bool done = _SM_GetIndex(&dev, &mot, name.c_str(), RowSerial(row), -1) != 0 && _SM_Stop(dev, mot);
        return done || Report(phrase + name + "!", kError);
    });
}

void TDlgTavel::ChBZeroClick(QObject *)
{
    const bool visited = ForEachSelectedMotor("Can't reset motor ", [&](QTreeWidgetItem *row, const std::string &name) {
        unsigned dev = 0, mot = 0;
        const bool done = _SM_GetIndex(&dev, &mot, name.c_str(), RowSerial(row), -1) != 0 && _SM_SetZero(dev, mot);
        return done || Report("Motor " + name + " is running!\nStop the motor before reset please.", kCantReset);
    });
    if (visited)
        PmZero->setChecked(ChBZero->isChecked());
}

void TDlgTavel::BttnRunClick(QObject *)
{
    const unsigned n = _GetDevicesCount();
    for (unsigned dev = 0; dev < n; ++dev) {
        if (_Run(dev))
            continue;
        char name[10] = {};
        (void)_GetDeviceName(dev, name, sizeof name);
        if (!Report(std::string("Can't move with motors on device ") + name, kError))
            return;
    }
}

void TDlgTavel::BttnStopAllClick(QObject *)
{
    const unsigned n = _GetDevicesCount();
    for (unsigned dev = 0; dev < n; ++dev)
        _StopAll(dev);
}

void TDlgTavel::EbDestinationChange(QObject *)
{
    if (FChecking)
        return;   // the shortening below is checked by the loop itself
    QString text = EbDestination->text();
    int removed = 0;
    // Each character that goes is one message: the text is shortened from its
    // end until it begins with a number or is empty or blank.
    while (tavel::ScanFloat(text, nullptr) == 0) {
        qsizetype cut = 1;
        if (text.size() >= 2 && text.back().isLowSurrogate() && text[text.size() - 2].isHighSurrogate())
            cut = 2;
        text.chop(cut);
        ++removed;
    }
    if (removed == 0)
        return;
    FChecking = true;
    EbDestination->setText(text);
    FChecking = false;
    for (int i = 0; i < removed; ++i)
        if (!Report("Value must be number!", "Type error"))
            return;
}

void TDlgTavel::LvMotorListDblClick(QObject *)
{
    const std::vector<QTreeWidgetItem *> rows = SelectedRows();
    if (rows.empty()) {
        Report(kSelectMotor, "Isn't selected item");
        return;
    }
    QTreeWidgetItem *row = rows.front();
    const std::string name = RowName(row);
    Alive self(this);
    const bool done = _SMN_Setup(name.c_str());
    if (!self || !done)
        return;
    const int index = LvMotorList->indexOfTopLevelItem(row);
    if (index < 0)
        return;
    FInsertIndex = index;
    // No row takes the selection over from the deleted one.
    LvMotorList->selectionModel()->clear();
    delete row;
}

// The popup entries' lookup: the selected row's motor by name and board.
// False, after the message when no row is selected, else silently when the
// motor is not found.
bool TDlgTavel::LookupSelected(QTreeWidgetItem **row, unsigned *dev, unsigned *mot)
{
    const std::vector<QTreeWidgetItem *> rows = SelectedRows();
    if (rows.empty()) {
        Report(kSelectMotor, kError);
        return false;
    }
    *row = rows.front();
    const std::string name = RowName(*row);
    return _SM_GetIndex(dev, mot, name.c_str(), RowSerial(*row), -1) != 0;
}

void TDlgTavel::PmInitializeClick(QObject *)
{
    QTreeWidgetItem *row = nullptr;
    unsigned dev = 0, mot = 0;
    if (!LookupSelected(&row, &dev, &mot))
        return;
    if (!_SM_Initialize(dev, mot))
        Report("Can't initialize motor!", kError);
}

void TDlgTavel::PmZeroClick(QObject *)
{
    QTreeWidgetItem *row = nullptr;
    unsigned dev = 0, mot = 0;
    if (!LookupSelected(&row, &dev, &mot))
        return;
    if (!_SM_SetZero(dev, mot)) {
        Report(kResetRunning, kCantReset, MsgIcon::None);
        return;
    }
    // When box and entry differ, the box changes and runs its own click.
    ChBZero->setChecked(PmZero->isChecked());
}

void TDlgTavel::PmResetClick(QObject *)
{
    QTreeWidgetItem *row = nullptr;
    unsigned dev = 0, mot = 0;
    if (!LookupSelected(&row, &dev, &mot))
        return;
    if (!_SM_Reset(dev, mot))
        Report(kResetRunning, kCantReset, MsgIcon::None);
}

void TDlgTavel::PmRemoveClick(QObject *)
{
    QTreeWidgetItem *row = nullptr;
    unsigned dev = 0, mot = 0;
    if (!LookupSelected(&row, &dev, &mot))
        return;
    // The row goes first; a refused removal brings it back at the end.
    // No row takes the selection over from the deleted one.
    LvMotorList->selectionModel()->clear();
    delete row;
    if (!_SM_Remove(dev, mot))
        Report("Can't remove selected motor!", kError);
}

void TDlgTavel::PmReleaseClick(QObject *)
{
    const std::vector<QTreeWidgetItem *> rows = SelectedRows();
    if (rows.empty()) {
        Report(kSelectMotor, kError);
        return;
    }
    const std::string name = RowName(rows.front());
    if (!_SMN_Release(name.c_str()))
        Report("Can't release selected motor!", kError);
}

void TDlgTavel::PmRelAllClick(QObject *)
{
    if (!_SM_ReleaseAll())
        Report("Can't release some motor!", kError);
}
