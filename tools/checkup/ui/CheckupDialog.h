// The checkup tool's main dialog, "Tessel+ KV Checkup": the log list, the
// installation state, the interface choice and the three tests, with the
// keys F5 (refresh), F6 (Quzar test), F7 (J2534 test), F8 (five-baud test,
// whose button stays hidden) and Ctrl+F5 (clear the list).
//
// A test runs on a tools::Worker; its log lines reach the list through
// queued calls, in order. While it runs every button is disabled, so its
// key does nothing either, and Exit, Escape and the close box wait for its
// end. A key whose button is disabled does nothing and logs nothing.
#pragma once

#include <QDialog>
#include <QStringList>
#include <memory>

#include "Checkup.h"
#include "tools/Worker.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace checkup {

class CheckupDialog : public QDialog {
  Q_OBJECT

 public:
  // Reads the installation state (logging it) and the settings.
  explicit CheckupDialog(QWidget* parent = nullptr);
  ~CheckupDialog() override;

  bool busy() const { return busy_; }
  QStringList logLines() const;

 public Q_SLOTS:
  void reject() override;

 private:
  enum class Test { Quzar, J2534, FiveBaud };

  void refreshState();
  void clearList();
  void runTest(Test test, QPushButton* button);
  void appendLine(const QString& line);
  void testEnded();
  void enableButtons();

  QListWidget* log_;
  QPushButton* refresh_;
  QComboBox* interface_;
  QPushButton* quzar_;
  QPushButton* j2534_;
  QLabel* modeLabel_;
  QLineEdit* mode_;
  QLabel* ecuLabel_;
  QLineEdit* ecu_;
  QPushButton* fiveBaud_;
  QPushButton* clear_;
  QPushButton* exit_;
  bool busy_ = false;
  std::unique_ptr<Checkup> checkup_;
  tools::Worker worker_;  // last: joined before the rest goes away
};

// The program's dialog mode; returns the exit code.
int runDialog();

}  // namespace checkup
