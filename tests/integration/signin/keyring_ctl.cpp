// Locks or unlocks the sandbox's login keyring over D-Bus, for the tests of a locked secret
// store. The sandbox's keyring password is in SANDBOX_KEYRING_PASSWORD.
//
//   signin_keyring_ctl lock|unlock
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs one lock or unlock of the login collection through blocking calls on the session bus. main
// picks the mode and returns the outcome as the exit status: 0 for success, 1 when the bus or a
// call fails, 2 for bad arguments or an unset password variable. Both operations go through call,
// which prints the D-Bus error and returns null, so they only have to test for null.
constexpr const char* bus_name = "org.freedesktop.secrets";
constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* login = "/org/freedesktop/secrets/collection/login";

// The call takes over floating `args`, so callers build them inline and don't unref them. A
// non-null reply belongs to the caller. The wait is at most 10000 ms.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, bus_name, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "%s: %s\n", method, error->message);
    g_error_free(error);
  }
  return reply;
}

int lock(GDBusConnection* bus) {
  const char* paths[] = {login};
  GVariant* reply = call(bus, service_path, "org.freedesktop.Secret.Service", "Lock",
                         g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
  if (reply == nullptr) return 1;
  g_variant_unref(reply);
  return 0;
}

int unlock(GDBusConnection* bus) {
  const char* password = std::getenv("SANDBOX_KEYRING_PASSWORD");
  if (password == nullptr) return 2;
  GVariant* session = call(bus, service_path, "org.freedesktop.Secret.Service", "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (session == nullptr) return 1;
  const char* session_path = nullptr;
  // `&o` borrows the path from `session` instead of copying it, so `session` must stay referenced
  // until the secret below has been built.
  g_variant_get(session, "(v&o)", nullptr, &session_path);
  // The fields are session, algorithm parameters, value and content type. strlen leaves the
  // terminating NUL out of the password bytes.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
  GVariant* reply = call(bus, service_path, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", login, secret));
  g_variant_unref(session);
  if (reply == nullptr) return 1;
  g_variant_unref(reply);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "lock" && mode != "unlock") {
    std::fputs("usage: signin_keyring_ctl lock|unlock\n", stderr);
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "session bus: %s\n", error->message);
    return 1;
  }
  const int status = mode == "lock" ? lock(bus) : unlock(bus);
  g_object_unref(bus);
  return status;
}
