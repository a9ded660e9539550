/*
 * Runs the wizard's pages on the caller's thread and their slow steps on one worker thread.
 * start() and next() queue the page being left and wake the worker; job() takes the requests in
 * order, and takeStep() carries them out. Each finished step sets stepDone_ and posts a button
 * notification, without which next() refuses to move on. mu_ guards what both threads touch, while
 * link_ and identity_ are used by the worker alone.
 */
#include "Wizard.h"

#include "SerialLink.h"
#include "Texts.h"
#include "UsbLink.h"
#include "platform/time.h"

namespace blupdate {

namespace {

constexpr int kConnectAttempts = 5;
constexpr uint32_t kConnectPauseMs = 1000;
// The longest the idle worker sleeps before it looks at the queue and the stop request again.
constexpr uint32_t kWaitSliceMs = 200;

// Turns the update's reports into notifications. It keeps a reference to the function, which must
// therefore outlive it. critical() posts nothing, as busy() is true for as long as the worker
// runs.
class NotifyObserver : public UpdateObserver {
 public:
  explicit NotifyObserver(const std::function<void(const Notification&)>& post) : post_(post) {}
  void step(int k) override { post_({Notification::Kind::Status, k, {}, {}, {}}); }
  void progress(int p) override { post_({Notification::Kind::Progress, p, {}, {}, {}}); }
  void detail(const std::string& line) override { post_({Notification::Kind::Detail, 0, {}, {}, line}); }
  void critical(bool) override {}

 private:
  const std::function<void(const Notification&)>& post_;
};

}  // namespace

std::unique_ptr<ProgrammerLink> openLink(const Selection& s, std::string* error) {
  if (s.interface == Interface::Usb) return UsbLink::open(s.usbSerial, error);
  if (s.interface == Interface::Rs232) return SerialLink::open(s.comPort, error);
  *error = "unknown interface";
  return nullptr;
}

Connection connect(const Selection& s, tools::WorkerControl* control) {
  Connection c;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (attempt > 0) {
      // A false pause() means the worker is to stop, which ends the attempts. Without a control
      // the comma expression pauses and yields false, so the loop goes on.
      if (control ? !control->pause(kConnectPauseMs) : (plat::pause(kConnectPauseMs), false)) break;
    }
    // A link that opened is kept for the next attempts; just its identification is repeated.
    if (!c.link) c.link = openLink(s, &c.error);
    if (!c.link) continue;
    c.identity = c.link->identify();
    if (c.identity) break;
    // This text may remain from an earlier attempt after a later one succeeds, so test identity
    // before error.
    c.error = "the box's loader did not answer";
  }
  return c;
}

WizardCore::WizardCore(Notify notify, std::string firmwareFolder, UpdateLimits limits)
    : notify_(std::move(notify)), files_(UpdateFiles::in(firmwareFolder)), limits_(limits) {
  c3_ = settings_.c3();
  usb_ = listUsbBoxes();
  com_ = listComPorts();
  const uint32_t stored = settings_.interface().value_or(0);
  // A missing or unknown stored number falls back to USB.
  interface_ = stored == 1 ? Interface::Rs232 : Interface::Usb;
  // Switches when the preferred interface has nothing to offer but the other has. With both lists
  // empty the stored choice stands.
  if (interface_ == Interface::Usb && usb_.empty() && !com_.empty()) interface_ = Interface::Rs232;
  if (interface_ == Interface::Rs232 && com_.empty() && !usb_.empty()) interface_ = Interface::Usb;
  settings_.storeInterface(interface_);
}

WizardCore::~WizardCore() {
  // The stop request must come before the wake-up, so that the woken worker sees it, and the join
  // last, since the job uses this object's members.
  worker_.requestStop();
  wake_.set();
  worker_.join();
}

bool WizardCore::protectedListed() const {
  for (const auto& b : usb_)
    if (b.product == kProductTesselC3) return true;
  return false;
}

int WizardCore::preselectedComIndex() const {
  const auto want = settings_.comPort();
  // Without a stored port the loop does not run and index 0 is returned, which is also the result
  // for an empty list.
  for (size_t i = 0; want && i < com_.size(); ++i)
    if (com_[i].number == *want) return static_cast<int>(i);
  return 0;
}

void WizardCore::chooseInterface(Interface i) {
  interface_ = i;
  settings_.storeInterface(i);
}

std::string WizardCore::file() const {
  std::optional<std::string> chosen;
  {
    std::lock_guard<std::mutex> lock(mu_);  // the worker reads it for the update
    chosen = chosen_;
  }
  // Works on a copy, so the lock is not held during the call.
  return fileToWrite(chosen, files_);
}

void WizardCore::chooseFile(const std::string& path) {
  if (path.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    chosen_ = path;
  }
  // The choice already holds for this run, whether or not it can be stored.
  settings_.storeSelectedFile(path);
}

std::string WizardCore::fileVersionText() const {
  auto v = fileVersion(file());
  return v ? versionText(v->major, v->minor) : std::string(text::kNotAvailable);
}

Page WizardCore::page() const {
  std::lock_guard<std::mutex> lock(mu_);
  return page_;
}

bool WizardCore::busy() const { return worker_.running(); }

bool WizardCore::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

// Call it without holding mu_: the mutex is not recursive, and a handler that calls page() or
// next() would block on it.
void WizardCore::post(const Notification& n) const {
  if (notify_) notify_(n);
}

void WizardCore::button(int value) const { post({Notification::Kind::Button, value, {}, {}, {}}); }

bool WizardCore::start(const Selection& selection) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (page_ != Page::Welcome || worker_.running()) return false;
    selection_ = selection;
    page_ = Page::PowerOff;
    // Queued before the worker starts, so the job finds its first request at once.
    requests_.push_back(Page::Welcome);
    stepDone_ = false;
  }
  if (!worker_.start([this](tools::WorkerControl& c) { return job(c); })) return false;
  wake_.set();
  return true;
}

bool WizardCore::next() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stepDone_ || finished_ || page_ == Page::Welcome) return false;
    // "Finish": at the end of the update, or on the version page of a box
    // that may not be updated.
    if (page_ == Page::Update || (page_ == Page::Version && !updateAllowed_)) {
      finished_ = true;
      return true;
    }
    // The page being left names the step: leaving PowerOn shows Version at once and has the worker
    // read the versions meanwhile.
    requests_.push_back(page_);
    page_ = static_cast<Page>(static_cast<int>(page_) + 1);
    stepDone_ = false;
  }
  wake_.set();
  return true;
}

int WizardCore::job(tools::WorkerControl& control) {
  for (;;) {
    std::optional<Page> from;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!requests_.empty()) {
        from = requests_.front();
        requests_.erase(requests_.begin());
      }
    }
    if (!from) {
      // Looked at only when the queue is empty, so requests already queued are still taken.
      if (control.stopRequested()) break;
      wake_.wait(kWaitSliceMs);
      continue;
    }
    if (!takeStep(*from, control)) break;  // the worker's part is over
  }
  // The link is closed here on the worker thread, whichever way the loop ended.
  if (link_) link_->finish();
  link_.reset();
  return 0;
}

void WizardCore::stepDone(int buttonValue) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the button is posted, so a handler that calls next() straight away is not
    // refused.
    stepDone_ = true;
  }
  button(buttonValue);
}

// The result tells job() whether to wait for more requests; false ends the worker.
bool WizardCore::takeStep(Page from, tools::WorkerControl& control) {
  switch (from) {
    case Page::Welcome:
    case Page::PowerOff:
      stepDone(1);
      return true;
    case Page::PowerOn:
      return readVersion(control);
    case Page::Version:
      update();
      return false;
    case Page::Update:
      break;
  }
  return false;
}

bool WizardCore::readVersion(tools::WorkerControl& control) {
  Connection c = connect(selection_, &control);
  link_ = std::move(c.link);
  identity_ = c.identity;
  if (!c.error.empty() && !identity_) post({Notification::Kind::Detail, 0, {}, {}, c.error});
  const Protection protection = link_ ? link_->protection() : Protection::Unknown;
  Notification n{Notification::Kind::Versions, 0, boxVersionText(identity_, protection, c3_), fileVersionText(), {}};
  post(n);
  // A protected box without C3 ends here: the page after is skipped.
  const bool allowed = !(link_ && identity_ && identity_->loaderRuns() && protection != Protection::No && c3_ == 0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before stepDone() opens the way for next(), which reads it to choose between "Finish"
    // and the update page.
    updateAllowed_ = allowed;
  }
  stepDone(allowed ? 1 : 2);
  return allowed;
}

void WizardCore::update() {
  std::function<void(const Notification&)> poster = [this](const Notification& n) { post(n); };
  NotifyObserver observer(poster);
  // Sends the same first and last status as a failed run, so the dialog needs no separate case for
  // a refusal.
  auto refuse = [&](const std::string& why) {
    observer.step(kStepInitializing);
    observer.detail(why);
    observer.step(kStepFailed);
  };
  BootImage image;
  std::string error;
  // This test also protects the use of link_ below: without a link there is no identity, and
  // refusal() then gives a reason.
  if (auto why = refusal(identity_, link_ ? link_->protection() : Protection::Unknown, c3_)) {
    refuse(*why);
  } else if (!readBootImage(file(), &image, &error)) {
    refuse(error);
  } else {
    runUpdate(*link_, image, files_, observer, limits_);
  }
  stepDone(2);
}

}  // namespace blupdate
