// "Find connected SCTKV": the network boxes that answer the discovery query,
// with a picture per state (reachable, busy, not reachable). The search
// runs on a worker thread (BoxFinder.h) and never blocks the dialog; a
// search starts when the dialog opens and on "Refresh List". OK (or a
// double-click on an entry) ends with the selected box; OK is enabled only
// while an entry is selected.
//
// Controls by object name: "list", "refresh", "ok", "cancel", "status".
#pragma once

#include <QDialog>
#include <optional>

#include "BoxFinder.h"
#include "tools/Worker.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace ptsetup {

class FindDialog : public QDialog {
  Q_OBJECT

 public:
  explicit FindDialog(QWidget* parent = nullptr, netdisc::Target target = netdisc::targetFromEnvironment());
  ~FindDialog() override;

  // The chosen box after OK.
  const std::optional<netdisc::IAmAnswer>& chosen() const { return chosen_; }
  bool searching() const { return searching_; }

 public slots:
  void refresh();
  void accept() override;

 private:
  void showResult(const FindResult& result);
  void updateOk();

  netdisc::Target target_;
  tools::Worker worker_;
  bool searching_ = false;
  std::vector<FoundBox> boxes_;
  std::optional<netdisc::IAmAnswer> chosen_;
  QTreeWidget* list_;
  QPushButton* refresh_;
  QPushButton* ok_;
  QLabel* status_;
};

}  // namespace ptsetup
