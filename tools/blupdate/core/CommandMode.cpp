#include "CommandMode.h"

#include <optional>
#include <string>

#include "BoxList.h"
#include "Texts.h"
#include "Wizard.h"
#include "platform/interrupt.h"

namespace blupdate {

namespace {

constexpr const char* kHoldMessage =
    "\nCtrl+C ignored: the flash is being erased or programmed; stopping now would leave the box "
    "without a bootloader.\n";

class PrintObserver : public UpdateObserver {
 public:
  explicit PrintObserver(std::FILE* out) : out_(out) {}
  void step(int k) override {
    std::fprintf(out_, "%s\n", text::kStatus[k]);
    std::fflush(out_);
  }
  void progress(int p) override {
    if (p == last_) return;
    last_ = p;
    std::fprintf(out_, "progress %d %%\n", p);
    std::fflush(out_);
  }
  void detail(const std::string& line) override {
    std::fprintf(out_, "  %s\n", line.c_str());
    std::fflush(out_);
  }
  void critical(bool on) override {
    if (on && !hold_) {
      hold_.emplace(kHoldMessage);
      std::fprintf(out_, "  Ctrl+C is ignored until programming has ended\n");
    } else if (!on) {
      hold_.reset();
    }
  }

 private:
  std::FILE* out_;
  int last_ = -1;
  std::optional<plat::HoldInterrupts> hold_;
};

bool selection(const tools::CommandLine& args, Selection* s, std::FILE* err) {
  const bool usb = args.has("usb"), com = args.has("com");
  if (usb == com) {
    std::fprintf(err, "blupdate: give either --usb SERIAL or --com N\n");
    return false;
  }
  const std::string v = args.value(usb ? "usb" : "com");
  bool number = !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos;
  if (!number || (com && std::stoul(v) == 0)) {
    std::fprintf(err, "blupdate: --%s needs a number\n", usb ? "usb" : "com");
    return false;
  }
  s->interface = usb ? Interface::Usb : Interface::Rs232;
  if (usb) s->usbSerial = static_cast<uint32_t>(std::stoul(v));
  else s->comPort = static_cast<unsigned>(std::stoul(v));
  return true;
}

// Waits for Enter; false at the end of the input.
bool confirm(std::FILE* in, std::FILE* out, const char* prompt) {
  std::fprintf(out, "%s\n", prompt);
  std::fflush(out);
  for (int c; (c = std::fgetc(in)) != EOF;)
    if (c == '\n') return true;
  return false;
}

int list(std::FILE* out) {
  const auto boxes = listUsbBoxes();
  const auto ports = listComPorts();
  for (const auto& b : boxes)
    std::fprintf(out, "USB  %s  %s\n", b.serial.empty() ? "------" : b.serial.c_str(),
                 b.product == kProductTesselC3 ? "Tessel+ KV C3 (bootloader protected)" : "Tessel+ KV");
  for (const auto& p : ports) std::fprintf(out, "%s\n", p.name.c_str());
  if (boxes.empty()) std::fprintf(out, "USB  %s\n", text::kNotAvailable);
  if (ports.empty()) std::fprintf(out, "COM  %s\n", text::kNotAvailable);
  return boxes.empty() && ports.empty() ? tools::kExitNegative : tools::kExitOk;
}

std::string folder(const tools::CommandLine& args) {
  return args.has("firmware-dir") ? args.value("firmware-dir") : defaultFirmwareFolder();
}

}  // namespace

tools::CommandLine commandLine() {
  return tools::CommandLine({
      {"list", false, "list the boxes on USB and the COM ports"},
      {"version", false, "read the version of the box's bootloader"},
      {"update", false, "write the bootloader"},
      {"usb", true, "the box's serial number on USB (0: the first box)"},
      {"com", true, "the COM port number of the box"},
      {"file", true, "the boot image to write (default: the registry's or the shipped one)"},
      {"yes", false, "do not ask for the power cycle"},
      {"firmware-dir", true, "folder of the loader files"},
      {"help", false, "this text"},
  });
}

bool wantsCommandMode(int argc) { return argc > 1; }

int runCommandMode(const tools::CommandLine& args, std::FILE* in, std::FILE* out, std::FILE* err,
                   const UpdateLimits& limits) {
  const int actions = args.has("list") + args.has("version") + args.has("update");
  if (args.has("help") || actions != 1) {
    std::fputs(args.usage("blupdate").c_str(), actions == 1 || args.has("help") ? out : err);
    return args.has("help") ? tools::kExitOk : tools::kExitUsage;
  }
  if (args.has("list")) return list(out);
  Selection s;
  if (!selection(args, &s, err)) return tools::kExitUsage;
  const UpdateFiles files = UpdateFiles::in(folder(args));
  const std::string file = args.has("file") ? args.value("file") : fileToWrite(std::nullopt, files);
  const auto fileV = fileVersion(file);
  const uint32_t c3 = Settings().c3();

  BootImage image;
  if (args.has("update")) {
    std::string error;
    // A damaged image is refused before anything goes to the box.
    if (!readBootImage(file, &image, &error)) {
      std::fprintf(out, "  %s\n%s\n", error.c_str(), text::kStatus[kStepFailed]);
      return tools::kExitFailed;
    }
    if (!args.has("yes")) {
      if (!confirm(in, out, "Switch the box's power supply off, then press Enter.") ||
          !confirm(in, out, "Switch the box's power supply on again, then press Enter.")) {
        std::fprintf(err, "blupdate: cancelled\n");
        return tools::kExitCancelled;
      }
    }
  }

  Connection c = connect(s);
  const Protection protection = c.link ? c.link->protection() : Protection::Unknown;
  std::fprintf(out, "%s: %s\n", text::kCurrentVersion, boxVersionText(c.identity, protection, c3).c_str());
  std::fprintf(out, "%s: %s (%s)\n", text::kNewVersion,
               fileV ? versionText(fileV->major, fileV->minor).c_str() : text::kNotAvailable, file.c_str());
  std::fflush(out);
  if (!c.link) {
    std::fprintf(err, "blupdate: %s\n", c.error.c_str());
    if (args.has("update")) std::fprintf(out, "%s\n", text::kStatus[kStepFailed]);
    return tools::kExitNotConnected;
  }
  if (args.has("version")) return c.identity && c.identity->loaderRuns() ? tools::kExitOk : tools::kExitFailed;

  PrintObserver observer(out);
  if (auto why = refusal(c.identity, protection, c3)) {
    observer.detail(*why);
    observer.step(kStepFailed);
    return tools::kExitFailed;
  }
  const bool ok = runUpdate(*c.link, image, files, observer, limits);
  c.link->finish();
  return ok ? tools::kExitOk : tools::kExitFailed;
}

}  // namespace blupdate
