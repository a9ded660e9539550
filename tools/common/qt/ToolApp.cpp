/*
 * Starts a tool in one of two modes and gives its dialog an about box. The mode is picked before a
 * QApplication exists, so commandMode must do without widgets.
 */
#include "ToolApp.h"

#include <QApplication>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>

namespace tools::qt {

void addHelpMenu(QWidget* dialog, QLayout* layout, const QString& entry, const QString& aboutTitle,
                 const QString& aboutText) {
  auto* bar = new QMenuBar(dialog);
  QMenu* help = bar->addMenu(QObject::tr("&Help"));
  QAction* about = help->addAction(entry);
  about->setObjectName("about");
  // The texts are captured by value because the entry fires after this function has returned; with
  // dialog as context, the connection ends when the dialog is destroyed.
  QObject::connect(about, &QAction::triggered, dialog, [dialog, aboutTitle, aboutText] {
    QMessageBox box(QMessageBox::Information, aboutTitle, aboutText, QMessageBox::Ok, dialog);
    if (!QApplication::windowIcon().isNull()) box.setIconPixmap(QApplication::windowIcon().pixmap(32, 32));
    box.exec();
  });
  layout->setMenuBar(bar);
}

int toolMain(int argc, char** argv, const std::function<bool(int)>& wantsCommandMode,
             const std::function<int(int, char**)>& commandMode,
             const std::function<int(QApplication&)>& dialogMode) {
  if (wantsCommandMode(argc)) return commandMode(argc, argv);
  QApplication app(argc, argv);
  return dialogMode(app);
}

}  // namespace tools::qt
