// Tavelexports.cpp - the window exports of the library: _ShowSetupWin,
// _IsSetupWinOpened, _IsSetupWinVisible, _CloseSetupWin and the shut-down
// (_Exit through ExitLibrary), with the exported instance pointer _DlgTavel.
#include "Tavelwindow.h"

#include <QApplication>

#include "kxlocks.h"
#include "lifetime.h"
#include "msetup.h"

TDlgTavel *_DlgTavel = nullptr;

namespace {
using msetup::OnGuiThread;

// The window must go before the Qt application object does: a window left
// behind would outlive its application and be shown again by a later one.
bool appEndRoutineSet = false;

void DeleteWindowAtAppEnd()
{
    appEndRoutineSet = false;
    TDlgTavel *w = _DlgTavel;
    _DlgTavel = nullptr;
    delete w;
    // A window closed inside its handler whose deletion was not reached.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *t = qobject_cast<TDlgTavel *>(top); t != nullptr && t->Retired())
            delete t;
}

// A library unloaded while the application lives leaves no routine behind
// (a step of the library's unload, added with the first routine).
bool unloadStepAdded = false;

void ForgetAppEndRoutine()
{
    if (appEndRoutineSet)
        qRemovePostRoutine(DeleteWindowAtAppEnd);
    appEndRoutineSet = false;
}

}   // namespace

void ExitLibrary()
{
    _CloseSetupWin();
    _CloseAllDevices();
}

extern "C" {

KX_EXPORT void _ShowSetupWin(void)
{
    kx::CancelDeferral noCancel;
    try {
        if (!OnGuiThread())
            return;
        if (_DlgTavel != nullptr && _DlgTavel->Stopped()) {
            // Shut down from another thread; its own close is still on its way.
            TDlgTavel *old = _DlgTavel;
            _DlgTavel = nullptr;
            old->CloseForGood();
        }
        if (_DlgTavel == nullptr) {
            _DlgTavel = new TDlgTavel(nullptr);
            if (!appEndRoutineSet) {
                qAddPostRoutine(DeleteWindowAtAppEnd);
                appEndRoutineSet = true;
                if (!unloadStepAdded)
                    unloadStepAdded = AtLibraryUnload(ForgetAppEndRoutine);
            }
        }
        TDlgTavel *w = _DlgTavel;
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->show();
        w->raise();
        w->activateWindow();
    } catch (...) {
    }
}

KX_EXPORT bool _IsSetupWinOpened(void) { return OnGuiThread() && _DlgTavel != nullptr; }

KX_EXPORT bool _IsSetupWinVisible(void) { return OnGuiThread() && _DlgTavel != nullptr && _DlgTavel->isVisible(); }

KX_EXPORT void _CloseSetupWin(void)
{
    kx::CancelDeferral noCancel;
    try {
        if (!OnGuiThread()) {
            TDlgTavel::CloseFromOtherThread();
            return;
        }
        TDlgTavel *w = _DlgTavel;
        _DlgTavel = nullptr;
        if (w != nullptr)
            w->CloseForGood();
    } catch (...) {
    }
}

KX_EXPORT void KxExit(void)
{
    kx::CancelDeferral noCancel;
    try {
        ExitLibrary();
    } catch (...) {
    }
}

}   // extern "C"
