// The wizard without its window: the welcome page's lists and choices, the
// five pages, and the worker that takes each page's step.
//
// Pages: Welcome -> PowerOff -> PowerOn -> Version -> Update. start() takes
// the selection and starts the worker; next() asks it for the step of the
// page being left. The worker reports only through notifications (called on
// the worker thread; the dialog forwards them to its own thread):
//   Versions (0): the box's and the file's version texts;
//   Status (1, k): status text 117 + k (k = 4, 5 end the update);
//   Progress (2, p);
//   Button (3, 1/0): the page's button may be pressed (value 2: as "Finish").
// A request while the worker is still busy with a step is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BootImage.h"
#include "BoxList.h"
#include "Settings.h"
#include "Updater.h"
#include "tools/Worker.h"

namespace blupdate {

enum class Page { Welcome, PowerOff, PowerOn, Version, Update };

struct Notification {
  enum class Kind { Versions = 0, Status = 1, Progress = 2, Button = 3, Detail = 4 };
  Kind kind = Kind::Status;
  int value = 0;
  std::string boxVersion;   // Versions
  std::string fileVersion;  // Versions
  std::string text;         // Detail
};

struct Selection {
  Interface interface = Interface::Usb;
  uint32_t usbSerial = 0;  // 0: the first box
  unsigned comPort = 0;
};

class WizardCore {
 public:
  using Notify = std::function<void(const Notification&)>;

  // Reads the settings and the lists (the start of the dialog).
  WizardCore(Notify notify, std::string firmwareFolder = defaultFirmwareFolder(), UpdateLimits limits = {});
  ~WizardCore();  // waits for the worker (bounded by its own steps)

  // The welcome page.
  const std::vector<UsbBoxEntry>& usbBoxes() const { return usb_; }
  const std::vector<ComPortEntry>& comPorts() const { return com_; }
  bool usbAvailable() const { return !usb_.empty(); }
  bool comAvailable() const { return !com_.empty(); }
  bool protectedListed() const;          // a C3 is listed: title 123
  Interface interface() const { return interface_; }
  int preselectedComIndex() const;       // the `Comport` entry (0 when not found)
  void chooseInterface(Interface i);     // stores `Interface`
  uint32_t c3() const { return c3_; }

  // The file to be written and its choice (Ctrl+O).
  std::string file() const;
  std::optional<std::string> storedChoice() const { return settings_.selectedFile(); }
  void chooseFile(const std::string& path);  // stores `Firmware Selected`
  std::string fileVersionText() const;

  Page page() const;
  // Welcome: takes the selection, starts the worker, shows PowerOff.
  bool start(const Selection& selection);
  // Leaves the current page; false when the worker has not finished the
  // step before, or the wizard is at its end.
  bool next();
  // The worker runs: the dialog must not close (closing during the erase
  // or programming leaves a box without a loader).
  bool busy() const;
  bool finished() const;

 private:
  void post(const Notification& n) const;
  void button(int value) const;
  int job(tools::WorkerControl& control);
  bool takeStep(Page from, tools::WorkerControl& control);
  void stepDone(int buttonValue);
  bool readVersion(tools::WorkerControl& control);
  void update();

  Notify notify_;
  UpdateFiles files_;
  UpdateLimits limits_;
  Settings settings_;
  uint32_t c3_ = 0;
  std::vector<UsbBoxEntry> usb_;
  std::vector<ComPortEntry> com_;
  Interface interface_ = Interface::Usb;
  Selection selection_;  // set before the worker starts

  mutable std::mutex mu_;  // the chosen file, the page, the step requests, the worker's state
  std::optional<std::string> chosen_;
  Page page_ = Page::Welcome;
  std::vector<Page> requests_;
  bool stepDone_ = true;
  bool finished_ = false;
  bool updateAllowed_ = false;
  plat::Event wake_{plat::Reset::Auto};

  // Owned by the worker thread.
  std::unique_ptr<ProgrammerLink> link_;
  std::optional<LoaderIdentity> identity_;
  tools::Worker worker_;  // last: joined before the rest goes away
};

// Opens a link for the selection: nullptr with *error.
std::unique_ptr<ProgrammerLink> openLink(const Selection& s, std::string* error);
// Up to five attempts 1000 ms apart: the opened link and its identity (the
// link stays nullptr when no attempt opened one).
struct Connection {
  std::unique_ptr<ProgrammerLink> link;
  std::optional<LoaderIdentity> identity;
  std::string error;
};
Connection connect(const Selection& s, tools::WorkerControl* control = nullptr);

}  // namespace blupdate
