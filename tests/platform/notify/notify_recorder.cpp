// A small notification server for the tests: owns
// org.freedesktop.Notifications on the session bus, answers Notify (with
// the replaced id, or a new one) and CloseNotification, and appends one line
// per call to the file named on its command line before it answers:
//   Notify<TAB>app<TAB>replaces_id<TAB>icon<TAB>summary<TAB>body<TAB>timeout<TAB>id
//   Close<TAB>id
// (line breaks in texts are written as "\n"). Prints "ready" once it owns
// the name; ends when the bus goes away.
#include <dbus/dbus.h>

#include <cstdio>
#include <string>

namespace {

std::string escaped(const char* s) {
  std::string out;
  for (; *s; ++s) out += *s == '\n' ? std::string("\\n") : std::string(1, *s);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (!bus) {
    std::fprintf(stderr, "notify_recorder: %s\n", error.message);
    return 1;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  if (dbus_bus_request_name(bus, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "notify_recorder: cannot own the name\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  dbus_uint32_t next = 0;
  while (dbus_connection_read_write(bus, -1)) {
    while (DBusMessage* msg = dbus_connection_pop_message(bus)) {
      DBusMessage* reply = nullptr;
      if (dbus_message_is_method_call(msg, "org.freedesktop.Notifications", "Notify")) {
        const char *app = "", *icon = "", *summary = "", *body = "";
        dbus_uint32_t replaces = 0;
        dbus_int32_t timeout = 0;
        DBusMessageIter it;
        dbus_message_iter_init(msg, &it);
        dbus_message_iter_get_basic(&it, &app);
        dbus_message_iter_next(&it);
        dbus_message_iter_get_basic(&it, &replaces);
        dbus_message_iter_next(&it);
        dbus_message_iter_get_basic(&it, &icon);
        dbus_message_iter_next(&it);
        dbus_message_iter_get_basic(&it, &summary);
        dbus_message_iter_next(&it);
        dbus_message_iter_get_basic(&it, &body);
        dbus_message_iter_next(&it);  // actions
        dbus_message_iter_next(&it);  // hints
        dbus_message_iter_next(&it);
        dbus_message_iter_get_basic(&it, &timeout);
        const dbus_uint32_t id = replaces ? replaces : ++next;
        if (FILE* f = std::fopen(argv[1], "a")) {
          std::fprintf(f, "Notify\t%s\t%u\t%s\t%s\t%s\t%d\t%u\n", escaped(app).c_str(), replaces,
                       escaped(icon).c_str(), escaped(summary).c_str(), escaped(body).c_str(), timeout, id);
          std::fclose(f);
        }
        reply = dbus_message_new_method_return(msg);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
      } else if (dbus_message_is_method_call(msg, "org.freedesktop.Notifications", "CloseNotification")) {
        dbus_uint32_t id = 0;
        dbus_message_get_args(msg, &error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
        dbus_error_free(&error);
        if (FILE* f = std::fopen(argv[1], "a")) {
          std::fprintf(f, "Close\t%u\n", id);
          std::fclose(f);
        }
        reply = dbus_message_new_method_return(msg);
      }
      if (reply) {
        dbus_connection_send(bus, reply, nullptr);
        dbus_connection_flush(bus);
        dbus_message_unref(reply);
      }
      dbus_message_unref(msg);
    }
  }
  return 0;
}
