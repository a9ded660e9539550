/*
 * Runs the box search on a worker and shows the answers as rows to choose from. refresh() clears
 * the old state and starts the worker, which posts its result to the GUI thread, where
 * showResult() fills the list. searching_ is true from the start of a search until showResult()
 * runs; it blocks a second search and keeps OK disabled. The rows and boxes_ share one order,
 * which accept() relies on to find the chosen box.
 */
#include "FindDialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Texts.h"
#include "ToolApp.h"

namespace ptsetup {
namespace {

QIcon stateIcon(BoxState state) {
  QStyle* style = QApplication::style();
  switch (state) {
    case BoxState::Reachable: return style->standardIcon(QStyle::SP_DialogApplyButton);
    case BoxState::Busy: return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case BoxState::NotReachable: break;
  }
  return style->standardIcon(QStyle::SP_DialogCancelButton);
}

}  // namespace

FindDialog::FindDialog(QWidget* parent, netdisc::Target target) : QDialog(parent), target_(std::move(target)) {
  setWindowTitle(text::kFindCaption);
  list_ = new QTreeWidget(this);
  list_->setObjectName("list");
  list_->setHeaderLabels({"Serialnumber", "IP", "Ports", "Name"});
  const int widths[] = {100, 100, 100, 125};
  for (int i = 0; i < 4; ++i) list_->setColumnWidth(i, widths[i]);
  list_->setRootIsDecorated(false);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setIconSize(QSize(16, 16));
  list_->setAlternatingRowColors(true);
  list_->setMinimumWidth(460);

  status_ = new QLabel(this);
  status_->setObjectName("status");
  refresh_ = new QPushButton(text::kRefresh, this);
  refresh_->setObjectName("refresh");
  ok_ = new QPushButton(tr("OK"), this);
  ok_->setObjectName("ok");
  ok_->setDefault(true);
  auto* cancel = new QPushButton(tr("Cancel"), this);
  cancel->setObjectName("cancel");

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(refresh_);
  buttons->addWidget(status_, 1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  layout->addLayout(buttons);

  connect(refresh_, &QPushButton::clicked, this, &FindDialog::refresh);
  connect(ok_, &QPushButton::clicked, this, &FindDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &FindDialog::reject);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, &FindDialog::updateOk);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem*) { accept(); });
  // Sets the OK button before the first search, which starts as the dialog is built.
  updateOk();
  refresh();
}

FindDialog::~FindDialog() {
  // The worker's function uses this object, so it must have ended before the members go away.
  worker_.requestStop();
  worker_.join();
  // The override cursor belongs to the whole application; if showResult() did not run, it has to
  // be taken back here.
  if (searching_) QApplication::restoreOverrideCursor();
}

void FindDialog::refresh() {
  if (searching_) return;
  list_->clear();
  boxes_.clear();
  searching_ = true;
  refresh_->setEnabled(false);
  status_->setText(tr("Searching..."));
  updateOk();
  QApplication::setOverrideCursor(Qt::BusyCursor);
  // The worker gets its own copy and does not read the member from another thread.
  const netdisc::Target target = target_;
  worker_.start([this, target](tools::WorkerControl& control) {
    FindResult result = findBoxes(target, [&control] { return control.stopRequested(); });
    // After a stop request the result is dropped, since the dialog is closing.
    if (!control.stopRequested()) {
      tools::qt::postToGui(this, [this, result = std::move(result)] { showResult(result); });
    }
    return 0;
  });
}

void FindDialog::showResult(const FindResult& result) {
  // Ends the finished run before refresh() can start the worker again.
  worker_.join();
  QApplication::restoreOverrideCursor();
  searching_ = false;
  refresh_->setEnabled(true);
  // Must stay in row order: the list is not sorted, so row n is boxes_[n].
  boxes_ = result.boxes;
  for (const FoundBox& box : boxes_) {
    const auto& a = box.answer;
    auto* item = new QTreeWidgetItem(list_, {QString::fromStdString(a.serialNumber), QString::fromStdString(a.address),
                                             QString::fromStdString(portsText(a.ipPort, a.tkPort)),
                                             QString::fromStdString(a.deviceName)});
    item->setIcon(0, stateIcon(box.state));
    item->setToolTip(0, stateText(box.state));
    item->setData(0, Qt::UserRole, static_cast<int>(box.state));
  }
  status_->setText(boxes_.empty() ? tr("No device answered") : QString());
  updateOk();
  // Comes last because the message box runs its own event loop, and the list and buttons have to
  // be in their final state by then.
  if (!result.error.empty()) {
    QMessageBox::warning(this, tr("Error"), QString::fromStdString(result.error));
  }
}

void FindDialog::updateOk() { ok_->setEnabled(!searching_ && !list_->selectedItems().isEmpty()); }

// Reached from the OK button and from a double-click, so it checks the selection itself and does
// not depend on OK being enabled.
void FindDialog::accept() {
  const auto selected = list_->selectedItems();
  if (searching_ || selected.isEmpty()) {
    reject();  // nothing chosen: nothing to hand back
    return;
  }
  const int row = list_->indexOfTopLevelItem(selected.front());
  if (row < 0 || static_cast<size_t>(row) >= boxes_.size()) {
    reject();
    return;
  }
  // Set before the dialog ends, so a caller that sees Accepted finds the box in chosen().
  chosen_ = boxes_[static_cast<size_t>(row)].answer;
  QDialog::accept();
}

}  // namespace ptsetup
