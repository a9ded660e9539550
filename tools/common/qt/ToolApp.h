// What every tool's dialog shares on top of Qt Widgets:
//
// postToGui(context, fn): runs fn on the thread of `context` (the dialog's)
//   through a queued call; the worker thread's callbacks reach the dialog
//   this way. Dropped when context is destroyed before the call runs.
// addHelpMenu(): a "Help" menu bar on the dialog's layout whose entry opens
//   the tool's about box (caption and text as given).
// toolMain(): the command-line mode when wantsCommandMode(argc) says so (no
//   display needed), otherwise a QApplication running the dialog.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <functional>
#include <utility>

class QLayout;
class QWidget;
class QApplication;

namespace tools::qt {

template <class Fn>
void postToGui(QObject* context, Fn&& fn) {
  QMetaObject::invokeMethod(context, std::forward<Fn>(fn), Qt::QueuedConnection);
}

void addHelpMenu(QWidget* dialog, QLayout* layout, const QString& entry, const QString& aboutTitle,
                 const QString& aboutText);

int toolMain(int argc, char** argv, const std::function<bool(int)>& wantsCommandMode,
             const std::function<int(int, char**)>& commandMode,
             const std::function<int(QApplication&)>& dialogMode);

}  // namespace tools::qt
