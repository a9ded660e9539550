// Notifications through libdbus on a private connection to the session bus,
// made and used only by the notifier's thread.
#include "platform/notify.h"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace plat::notify {

namespace {

constexpr int kCallTimeoutMs = 2000;

// The bus takes only UTF-8; the callers' texts may come in any code page.
std::string plainText(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u > 0x7E) c = '?';
  }
  return out;
}

struct Request {
  bool close = false;
  std::string summary, body, icon;
  int32_t timeoutMs = -1;
};

}  // namespace

const char* iconForFlags(uint32_t flags) {
  switch (flags & 3) {
    case 1: return "dialog-information";
    case 2: return "dialog-warning";
    case 3: return "dialog-error";
    default: return "";
  }
}

struct Notifier::Impl {
  std::string app;
  std::mutex lock;
  std::condition_variable wake, handled;
  std::deque<Request> queue;
  uint64_t requested = 0, done = 0;
  bool stop = false;
  std::thread thread;

  // Owned by the thread.
  DBusConnection* bus = nullptr;
  bool noBus = false;  // no session bus: every request is dropped
  uint32_t shownId = 0;

  void run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      wake.wait(guard, [&] { return stop || !queue.empty(); });
      if (queue.empty()) break;  // stop, and all handled
      Request r = std::move(queue.front());
      queue.pop_front();
      guard.unlock();
      handle(r);
      guard.lock();
      ++done;
      handled.notify_all();
    }
    guard.unlock();
    disconnect();
  }

  bool connect() {
    if (bus) return true;
    if (noBus) return false;
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
      noBus = true;
      return false;
    }
    DBusError error;
    dbus_error_init(&error);
    bus = dbus_connection_open_private(address, &error);
    if (bus) {
      dbus_connection_set_exit_on_disconnect(bus, FALSE);
      if (!dbus_bus_register(bus, &error)) disconnect();
    }
    dbus_error_free(&error);
    if (!bus) noBus = true;  // quietly: a desktop without a bus shows nothing
    return bus != nullptr;
  }

  void disconnect() {
    if (!bus) return;
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    bus = nullptr;
  }

  // Sends a call to the notification server and returns its reply (or nullptr).
  DBusMessage* call(DBusMessage* msg) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, msg, kCallTimeoutMs, &error);
    dbus_error_free(&error);
    dbus_message_unref(msg);
    if (!reply && !dbus_connection_get_is_connected(bus)) disconnect();  // next request reconnects
    return reply;
  }

  void handle(const Request& r) {
    if (!connect()) return;
    if (r.close) {
      if (shownId == 0) return;
      DBusMessage* msg = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                      "org.freedesktop.Notifications", "CloseNotification");
      if (!msg) return;
      dbus_uint32_t id = shownId;
      dbus_message_append_args(msg, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
      if (DBusMessage* reply = call(msg)) dbus_message_unref(reply);
      shownId = 0;
      return;
    }
    DBusMessage* msg = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                    "org.freedesktop.Notifications", "Notify");
    if (!msg) return;
    const std::string appText = plainText(app), iconText = plainText(r.icon), summaryText = plainText(r.summary),
                      bodyText = plainText(r.body);
    const char* appName = appText.c_str();
    const char* icon = iconText.c_str();
    const char* summary = summaryText.c_str();
    const char* body = bodyText.c_str();
    dbus_uint32_t replaces = shownId;
    dbus_int32_t timeout = r.timeoutMs;
    DBusMessageIter args, actions, hints;
    dbus_message_iter_init_append(msg, &args);
    bool ok = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &appName) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary) &&
              dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body);
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions) &&
         dbus_message_iter_close_container(&args, &actions);
    ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
         dbus_message_iter_close_container(&args, &hints);
    ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout);
    if (!ok) {
      dbus_message_unref(msg);
      return;
    }
    if (DBusMessage* reply = call(msg)) {
      dbus_uint32_t id = 0;
      DBusError error;
      dbus_error_init(&error);
      if (dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) shownId = id;
      dbus_error_free(&error);
      dbus_message_unref(reply);
    }
  }

  void post(Request r) {
    {
      std::lock_guard<std::mutex> guard(lock);
      queue.push_back(std::move(r));
      ++requested;
    }
    wake.notify_one();
  }
};

Notifier::Notifier(std::string appName) : impl_(std::make_unique<Impl>()) {
  static std::once_flag threads;
  std::call_once(threads, [] {
    // libdbus keeps its thread locks until dbus_shutdown(), which only the
    // application may call (another part of the process may use the bus).
    // A program that loads and unloads our library would unload libdbus
    // with it and lose them at every cycle: libdbus stays resident instead
    // (the handle is never closed), so it sets up once per process.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&dbus_threads_init_default), &info) != 0 && info.dli_fname)
      dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    dbus_threads_init_default();
  });
  impl_->app = std::move(appName);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->stop = true;
  }
  impl_->wake.notify_one();
  impl_->thread.join();
}

void Notifier::show(const std::string& summary, const std::string& body, const std::string& icon,
                    int32_t timeoutMs) {
  impl_->post({false, summary, body, icon, timeoutMs});
}

void Notifier::close() { impl_->post({true, {}, {}, {}, 0}); }

bool Notifier::flush(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(impl_->lock);
  const uint64_t target = impl_->requested;
  return impl_->handled.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return impl_->done >= target; });
}

}  // namespace plat::notify
